#ifndef VARNHOLDE_TESTS_TOKEN_TOKENEXPECTATIONS_H
#define VARNHOLDE_TESTS_TOKEN_TOKENEXPECTATIONS_H

#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "token/SecurityTokenExceptions.h"

// The statement throws exactly exceptionType with an empty message and
// subject, as the token layer throws all of its own exceptions.
#define EXPECT_TOKEN_EXCEPTION(statement, exceptionType) \
    do \
    { \
        try \
        { \
            statement; \
            ADD_FAILURE() << #statement " threw nothing; expected " #exceptionType; \
        } \
        catch (const exceptionType& caughtException) \
        { \
            EXPECT_EQ (std::string (typeid (exceptionType).name()), typeid (caughtException).name()) \
                << #statement " threw a subclass of " #exceptionType; \
            EXPECT_STREQ ("", caughtException.what()); \
            EXPECT_EQ (L"", caughtException.GetSubject()); \
        } \
        catch (const std::exception& otherException) \
        { \
            ADD_FAILURE() << #statement " threw " << typeid (otherException).name() << " (" << otherException.what() \
                          << "); expected " #exceptionType; \
        } \
    } while (false)

// The statement throws a Pkcs11Exception with this code, empty message and subject.
#define EXPECT_PKCS11_ERROR(statement, expectedCode) \
    do \
    { \
        try \
        { \
            statement; \
            ADD_FAILURE() << #statement " threw nothing; expected " #expectedCode; \
        } \
        catch (const ::Varnholde::Pkcs11Exception& caughtException) \
        { \
            EXPECT_EQ (std::string (typeid (::Varnholde::Pkcs11Exception).name()), typeid (caughtException).name()); \
            EXPECT_EQ (static_cast<CK_RV> (expectedCode), caughtException.GetErrorCode()) \
                << #statement " threw " << caughtException.GetErrorCodeName(); \
            EXPECT_STREQ ("", caughtException.what()); \
            EXPECT_EQ (L"", caughtException.GetSubject()); \
        } \
        catch (const std::exception& otherException) \
        { \
            ADD_FAILURE() << #statement " threw " << typeid (otherException).name() << " (" << otherException.what() \
                          << "); expected " #expectedCode; \
        } \
    } while (false)

#endif
