#ifndef VARNHOLDE_TESTS_TOKEN_TOKENEXPECTATIONS_H
#define VARNHOLDE_TESTS_TOKEN_TOKENEXPECTATIONS_H

#include "tests/support/ExceptionExpectations.h"
#include "token/SecurityTokenExceptions.h"

// The statement throws exactly exceptionType with an empty message and
// subject, as the token layer throws all of its own exceptions.
#define EXPECT_TOKEN_EXCEPTION(statement, exceptionType) \
    EXPECT_THROW_EXACTLY (statement, exceptionType, \
        EXPECT_STREQ ("", caughtException.what()); \
        EXPECT_EQ (L"", caughtException.GetSubject()))

// The statement throws a Pkcs11Exception with this code, empty message and subject.
#define EXPECT_PKCS11_ERROR(statement, expectedCode) \
    EXPECT_THROW_EXACTLY (statement, ::Varnholde::Pkcs11Exception, \
        EXPECT_EQ (static_cast<CK_RV> (expectedCode), caughtException.GetErrorCode()) \
            << #statement " threw " << caughtException.GetErrorCodeName(); \
        EXPECT_STREQ ("", caughtException.what()); \
        EXPECT_EQ (L"", caughtException.GetSubject()))

#endif
