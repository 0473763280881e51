/*
 * Tests the exception basics. GetFunctionName cuts a compiler-rendered signature down to a
 * qualified name, and SRC_POS yields that name followed by ':' and the line. The tests also check
 * the default and given texts, that Throw raises the dynamic class, that Clone keeps derived
 * fields, where SystemException gets its error code, and that its system text is the C library's
 * text.
 */
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    TEST (ExceptionTest, GetFunctionNameCutsSignatures)
    {
        // Signatures as the compiler renders them for the enclosing function.
        struct { const char* Signature; const char* Name; } cases[] = {
            { "void Varnholde::Thread::Join() const", "Varnholde::Thread::Join" },
            { "static void Varnholde::CoreService::ProcessRequests(int, int)", "Varnholde::CoreService::ProcessRequests" },
            { "std::list<int> Varnholde::Poller::WaitForData(int) const", "Varnholde::Poller::WaitForData" },
            { "static Varnholde::SharedPtr<T> Varnholde::Serializable::DeserializeNew(Varnholde::SharedPtr<Varnholde::Stream>) [with T = Varnholde::HostDevice]",
              "Varnholde::Serializable::DeserializeNew" },
            { "virtual void Varnholde::FuseService::ExecFunctor::operator()(int, char**)", "Varnholde::FuseService::ExecFunctor::operator" },
            { "virtual void Varnholde::UserInterface::Init()::AdminPasswordRequestHandler::operator()(std::string&)", "Varnholde::UserInterface::Init" },
            { "Varnholde::CommandLineInterface::CommandLineInterface(wxCmdLineParser&, Varnholde::UserInterfaceType::Enum)",
              "Varnholde::CommandLineInterface::CommandLineInterface" },
            { "static Varnholde::Serializable* Varnholde::SerializerFactory::GetNewSerializable(const string&)",
              "Varnholde::SerializerFactory::GetNewSerializable" },
            { "static Varnholde::Serializable *Varnholde::SerializerFactory::GetNewSerializable(const std::string &)",
              "Varnholde::SerializerFactory::GetNewSerializable" },
            { "const std::wstring &Varnholde::Exception::GetSubject() const", "Varnholde::Exception::GetSubject" },
            { "no parenthesis at all", "no parenthesis at all" },
            { "void Varnholde::Map<int, int>::Get()", "int>::Get" },
            { "", "" },
        };

        for (const auto& c : cases)
            EXPECT_EQ (c.Name, GetFunctionName (c.Signature)) << c.Signature;
    }

    TEST (ExceptionTest, SourcePositionNamesTheThrowingOperation)
    {
        struct Local
        {
            static void Operation () { throw TimeOut (SRC_POS); }
        };

        // The throw sits in a member of a local struct, but the expected name is TestBody: the cut
        // at the first '(' stops at the enclosing function, as in the Init case above.
        EXPECT_THROW_AT (Local::Operation(), TimeOut, "Varnholde::ExceptionTest_SourcePositionNamesTheThrowingOperation_Test::TestBody");

        std::string message = SRC_POS;
        EXPECT_PRED_FORMAT2 (IsSourcePositionOf, message, "Varnholde::ExceptionTest_SourcePositionNamesTheThrowingOperation_Test::TestBody");
        // The part after the last ':' is the line of the SRC_POS two lines up, so inserting a line
        // between them breaks this check.
        EXPECT_EQ (":" + std::to_string (__LINE__ - 2), message.substr (message.rfind (':')));
    }

    TEST (ExceptionTest, TextsAndDefaults)
    {
        // A default Exception still gives a non-null what(), the empty string, and an empty
        // subject.
        Exception empty;
        ASSERT_NE (nullptr, empty.what());
        EXPECT_STREQ ("", empty.what());
        EXPECT_EQ (L"", empty.GetSubject());

        ParameterIncorrect withSubject ("message", L"/dev/sdz\u00e9");
        EXPECT_STREQ ("message", withSubject.what());
        // A non-ASCII wide subject comes back unchanged.
        EXPECT_EQ (L"/dev/sdz\u00e9", withSubject.GetSubject());
    }

    TEST (ExceptionTest, ThrowRaisesTheDynamicClass)
    {
        TimeOut timeOut ("Varnholde::Poller::WaitForData:45", L"subject");
        const Exception& asRoot = timeOut;

        try
        {
            // Throw is called through a base reference and must raise a TimeOut. The return skips
            // the FAIL below, while catch (...) falls through to it.
            asRoot.Throw();
        }
        catch (const TimeOut& caught)
        {
            EXPECT_STREQ ("Varnholde::Poller::WaitForData:45", caught.what());
            EXPECT_EQ (L"subject", caught.GetSubject());
            return;
        }
        catch (...)
        {
        }
        FAIL() << "not caught as TimeOut";
    }

    TEST (ExceptionTest, CloneCopiesOwnFields)
    {
        ExecutedProcessFailed processFailed ("msg", "losetup", -3, "no loop device");
        // Clone through a base reference must yield the derived class with its command, exit code
        // and error output intact.
        std::unique_ptr<Exception> processClone (static_cast<const Exception&> (processFailed).Clone());
        auto* typedProcessClone = dynamic_cast<ExecutedProcessFailed*> (processClone.get());
        ASSERT_NE (nullptr, typedProcessClone);
        EXPECT_STREQ ("msg", typedProcessClone->what());
        EXPECT_EQ ("losetup", typedProcessClone->GetCommand());
        EXPECT_EQ (-3, typedProcessClone->GetExitCode());
        EXPECT_EQ ("no loop device", typedProcessClone->GetErrorOutput());

        // A negative int64 code is kept as given, not turned into errno.
        SystemException systemException (SRC_POS, int64 (-7));
        std::unique_ptr<Exception> systemClone (static_cast<const Exception&> (systemException).Clone());
        auto* typedSystemClone = dynamic_cast<SystemException*> (systemClone.get());
        ASSERT_NE (nullptr, typedSystemClone);
        EXPECT_EQ (-7, typedSystemClone->GetErrorCode());
        EXPECT_EQ (std::string (systemException.what()), typedSystemClone->what());
    }

    TEST (SystemExceptionTest, ErrorCodeComesFromErrnoOrTheCaller)
    {
        // Without a code, the constructor reads errno. With one, errno is ignored: EACCES is set,
        // but EBUSY is expected.
        errno = ENOENT;
        SystemException fromErrno (SRC_POS);
        EXPECT_EQ (ENOENT, fromErrno.GetErrorCode());

        errno = EACCES;
        SystemException explicitNumber (SRC_POS, int64 (EBUSY));
        EXPECT_EQ (EBUSY, explicitNumber.GetErrorCode());

        errno = EIO;
        SystemException negative ("message", int64 (-5));
        EXPECT_EQ (-5, negative.GetErrorCode());
    }

    // An unconvertible narrow subject replaces the exception being built.
    TEST (SystemExceptionTest, UnconvertibleSubjectThrowsStringConversionFailed)
    {
        // The narrow subject is converted while the exception is built, so the conversion failure
        // is what gets thrown.
        EXPECT_THROW (SystemException (SRC_POS, std::string ("\xff\xfe")), StringConversionFailed);
    }

    TEST (SystemExceptionTest, SystemTextIsTheCLibraryText)
    {
        SystemException exception (SRC_POS, int64 (ENOENT));
        // GetSystemText is the strerror text for the stored code, widened.
        EXPECT_EQ (StringConverter::ToWide (std::strerror (ENOENT)), exception.GetSystemText());
    }
}
