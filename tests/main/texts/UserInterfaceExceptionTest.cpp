/*
 * Tests for the user-interface exceptions: an ErrorMessage carries its source position in what()
 * and the user's text in MessageText, with an empty subject. Clone gives a copy of the same
 * dynamic class with the same fields, and Throw on a copy or through a base reference throws that
 * class, so it can be caught as UserInterfaceException or as Exception. The last test requires
 * that the serializer lookup has no name for any of these classes.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/SerializerFactory.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        // Thrown from a named function inside an unnamed namespace, so the position in what() must
        // read "Varnholde::{anonymous}::ThrowErrorMessage" followed by a line.
        void ThrowErrorMessage (const wxString& text) { throw ErrorMessage (SRC_POS, text); }
    }

    TEST (UserInterfaceExceptionTest, ErrorMessageKeepsTheSourcePositionApartFromTheUserText)
    {
        try
        {
            ThrowErrorMessage (L"Only a single command can be specified at a time.");
            // Reached only if the call above returns normally.
            FAIL() << "nothing thrown";
        }
        catch (const ErrorMessage& e)
        {
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), "Varnholde::{anonymous}::ThrowErrorMessage");
            EXPECT_EQ (L"Only a single command can be specified at a time.", e.MessageText);
            // The text goes to MessageText alone, so no subject is recorded.
            EXPECT_TRUE (e.GetSubject().empty());
        }
    }

    TEST (UserInterfaceExceptionTest, EmptyTextIsStillAnErrorMessage)
    {
        EXPECT_THROW_EXACTLY (ThrowErrorMessage (wxString()), ErrorMessage,
            EXPECT_TRUE (caughtException.MessageText.empty()));
    }

    TEST (UserInterfaceExceptionTest, CloneAndThrowKeepClassAndEveryField)
    {
        // Built directly from a position string, so what() of the clone can be compared with it
        // byte for byte.
        const ErrorMessage original ("Varnholde::CommandLineInterface::CommandLineInterface:86", L"Unknown option");
        std::unique_ptr<Exception> clone (original.Clone());
        ErrorMessage* clonedMessage = dynamic_cast<ErrorMessage*> (clone.get());
        ASSERT_NE (nullptr, clonedMessage);
        EXPECT_EQ (typeid (ErrorMessage), typeid (*clone));
        EXPECT_STREQ (original.what(), clonedMessage->what());
        EXPECT_EQ (L"Unknown option", clonedMessage->MessageText);
        EXPECT_TRUE (clonedMessage->GetSubject().empty());

        EXPECT_THROW_EXACTLY (clone->Throw(), ErrorMessage,
            EXPECT_EQ (L"Unknown option", caughtException.MessageText));

        // Held through an Exception reference, so Throw and Clone must dispatch virtually to throw
        // and copy a MissingArgument rather than the base.
        const Exception& missing = MissingArgument ("Varnholde::TextUserInterface::AskVolumePath:12", L"VOLUME_PATH");
        EXPECT_THROW_EXACTLY (missing.Throw(), MissingArgument,
            EXPECT_STREQ ("Varnholde::TextUserInterface::AskVolumePath:12", caughtException.what()));
        std::unique_ptr<Exception> missingClone (missing.Clone());
        EXPECT_EQ (typeid (MissingArgument), typeid (*missingClone));

        // Caught as the common base and as the root exception.
        EXPECT_THROW (missing.Throw(), UserInterfaceException);
        EXPECT_THROW (original.Throw(), Exception);
    }

    TEST (UserInterfaceExceptionTest, NoneCrossesAProcessBoundary)
    {
        // A class with no serializer name makes GetName throw std::runtime_error, which is what
        // each of these four lines expects.
        EXPECT_THROW (SerializerFactory::GetName (typeid (UserInterfaceException)), std::runtime_error);
        EXPECT_THROW (SerializerFactory::GetName (typeid (ErrorMessage)), std::runtime_error);
        EXPECT_THROW (SerializerFactory::GetName (typeid (MissingArgument)), std::runtime_error);
        EXPECT_THROW (SerializerFactory::GetName (typeid (StringFormatterException)), std::runtime_error);
    }
}
