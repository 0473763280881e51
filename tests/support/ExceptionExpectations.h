#ifndef VARNHOLDE_TESTS_SUPPORT_EXCEPTIONEXPECTATIONS_H
#define VARNHOLDE_TESTS_SUPPORT_EXCEPTIONEXPECTATIONS_H

#include <exception>
#include <functional>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

namespace Varnholde
{
    // Succeeds when message is "<qualifiedName>:<decimal line number>", the
    // form of every exception message of the system. The line itself is not
    // checked: it moves whenever the source file is edited.
    ::testing::AssertionResult IsSourcePositionOf (const char* messageExpression, const char* nameExpression,
        const std::string& message, const std::string& qualifiedName);

    // The exception of exactly ExceptionType that statement throws, for a
    // test that goes on to look at its fields; a default one, after a
    // failure, when it throws nothing or something else.
    template <class ExceptionType>
    ExceptionType CaughtFrom (const std::function<void ()>& statement)
    {
        try
        {
            statement();
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const ExceptionType& caught)
        {
            EXPECT_EQ (typeid (ExceptionType), typeid (caught));
            return caught;
        }
        catch (const std::exception& other)
        {
            ADD_FAILURE() << "thrown: " << typeid (other).name() << " " << other.what();
        }
        return ExceptionType();
    }
}

// The statement throws exactly exceptionType (not a subclass); the checks,
// assertions separated by semicolons, then see it as caughtException:
//     EXPECT_THROW_EXACTLY (file.Open (path), SystemException,
//         EXPECT_EQ (ENOENT, caughtException.GetErrorCode()));
#define EXPECT_THROW_EXACTLY(statement, exceptionType, ...) \
    do \
    { \
        try \
        { \
            statement; \
            ADD_FAILURE() << #statement " threw nothing; expected " #exceptionType; \
        } \
        catch (const exceptionType& caughtException) \
        { \
            EXPECT_EQ (std::string (typeid (caughtException).name()), std::string (typeid (exceptionType).name())) \
                << #statement " threw a subclass of " #exceptionType; \
            __VA_ARGS__; \
        } \
        catch (const std::exception& otherException) \
        { \
            ADD_FAILURE() << #statement " threw " << typeid (otherException).name() << " (" << otherException.what() \
                          << "); expected " #exceptionType; \
        } \
    } while (false)

// The statement throws exactly exceptionType whose message is the source
// position of qualifiedName:
//     EXPECT_THROW_AT (buffer.Allocate (0), ParameterIncorrect, "Varnholde::Buffer::Allocate");
#define EXPECT_THROW_AT(statement, exceptionType, qualifiedName) \
    EXPECT_THROW_EXACTLY (statement, exceptionType, \
        EXPECT_PRED_FORMAT2 (::Varnholde::IsSourcePositionOf, caughtException.what(), qualifiedName))

#endif
