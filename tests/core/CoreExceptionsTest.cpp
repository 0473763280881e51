/*
 * Tests that every core exception class crosses the serializer as itself. For each class a row
 * holds a sent object and the exact bytes it must write, built field by field with Wire. The main
 * test checks those bytes, rebuilds the object from them, raises it again by its own Throw and
 * through ExceptionBoundary, clones it, and creates it by name through the factory. Two further
 * tests check the fields ElevationFailed keeps and that RootDeviceUnavailable takes its error code
 * from the wire rather than from errno.
 */
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "platform/ExceptionBoundary.h"
#include "platform/Serializer.h"
#include "tests/core/WireBytes.h"

namespace Varnholde
{
    namespace
    {
        // The serialised form as the service pipe carries it, written field by
        // field with the serializer: header, the fields of Exception, then the
        // fields of the class's base, if any.
        class Wire
        {
        public:
            // Writes the three header fields in the order the classes write them; expected and
            // actual bytes are compared whole, so a change of order or name fails every row.
            Wire (const std::string& shortName, const std::string& message, const std::wstring& subject)
                : WireStream (NewMemoryStream()), WireSerializer (WireStream)
            {
                WireSerializer.Serialize ("SerializableName", shortName);
                WireSerializer.Serialize ("Message", message);
                WireSerializer.Serialize ("Subject", subject);
            }

            // Returns itself so the fields of a derived class chain after the header; the type of
            // value picks the Serialize overload, which is why ExitCode and ErrorCode are cast to
            // int64 at the call sites.
            template <class T> Wire& Add (const std::string& name, const T& value)
            {
                WireSerializer.Serialize (name, value);
                return *this;
            }

            // Gives the bytes written so far; rootDeviceWire calls it twice, once to build the
            // sent object and once for the expected bytes.
            std::vector<byte> Bytes () const { return StreamBytes (WireStream); }

        private:
            // Declared before WireSerializer because members are built in declaration order and
            // the serializer is handed this stream in the constructor.
            SharedPtr<Stream> WireStream;
            Serializer WireSerializer;
        };

        // Returns true only when Throw raises something a handler for Caught takes; any other
        // exception is swallowed and gives false, and so does a Throw that returns normally.
        template <class Caught>
        bool ThrowIsCaughtAs (const Exception& e)
        {
            try
            {
                e.Throw();
            }
            catch (const Caught&)
            {
                return true;
            }
            catch (...)
            {
            }
            return false;
        }

        // One class per row; the two predicates are instantiated for that class so the loop below
        // can test catching without knowing any type.
        struct Row
        {
            const char* ShortName;
            std::shared_ptr<Exception> Sent;
            std::vector<byte> ExpectedWire;
            std::function<bool (const Exception&)> IsCaughtAsOwnClass;
            std::function<bool (const Exception&)> IsCaughtAsBase;
            bool IsSystemException;
            bool IsExecutedProcessFailed;
        };

        // Base is the class the row must also be caught as; the two flags come from the class
        // hierarchy at compile time, so the loop can require that catching as SystemException or
        // ExecutedProcessFailed succeeds exactly when the class derives from it.
        template <class T, class Base>
        Row MakeRow (const char* shortName, const T& sent, const Wire& expectedWire)
        {
            return Row { shortName, std::make_shared<T> (sent), expectedWire.Bytes(),
                &ThrowIsCaughtAs<T>, &ThrowIsCaughtAs<Base>,
                std::is_base_of<SystemException, T>::value, std::is_base_of<ExecutedProcessFailed, T>::value };
        }

        // For classes with only the Exception fields: their wire holds just the header.
        template <class T>
        Row PlainRow (const char* shortName, const std::string& message, const std::wstring& subject)
        {
            return MakeRow<T, Exception> (shortName, T (message, subject), Wire (shortName, message, subject));
        }

        // A default-constructed RootDeviceUnavailable takes errno (see the last test), so the sent
        // object is decoded from the wire to give it ENODEV whatever errno holds now; dynamic_cast
        // to a reference throws std::bad_cast on any other class.
        RootDeviceUnavailable ReceivedRootDeviceUnavailable (const std::vector<byte>& wire)
        {
            std::unique_ptr<Serializable> object (Serializable::DeserializeNew (MemoryStreamOver (wire)));
            return dynamic_cast<RootDeviceUnavailable&> (*object);
        }

        std::vector<Row> EveryCoreException ()
        {
            // Built once so the sent object and the expected bytes come from the same stream
            // content.
            const Wire rootDeviceWire = Wire ("RootDeviceUnavailable", "Varnholde::CoreLinux::GetRootDevice:12", L"/dev/root")
                .Add ("ErrorCode", static_cast<int64> (ENODEV));

            // Subjects where the raise sites give one; the two sector-size
            // errors are raised default-constructed.
            return {
                MakeRow<ElevationFailed, ExecutedProcessFailed> ("ElevationFailed",
                    ElevationFailed ("Varnholde::CoreService::StartElevated:150", "sudo", 1, "sudo: a password is required\n"),
                    Wire ("ElevationFailed", "Varnholde::CoreService::StartElevated:150", L"")
                        .Add ("Command", "sudo").Add ("ExitCode", static_cast<int64> (1)).Add ("ErrorOutput", "sudo: a password is required\n")),
                MakeRow<ElevationWarning, ExecutedProcessFailed> ("ElevationWarning",
                    ElevationWarning ("Varnholde::CoreService::RelayToElevatedService:231", "sudo", "sudo: unable to resolve host nowhere\n"),
                    Wire ("ElevationWarning", "Varnholde::CoreService::RelayToElevatedService:231", L"")
                        .Add ("Command", "sudo").Add ("ExitCode", static_cast<int64> (0)).Add ("ErrorOutput", "sudo: unable to resolve host nowhere\n")),
                MakeRow<RootDeviceUnavailable, SystemException> ("RootDeviceUnavailable",
                    ReceivedRootDeviceUnavailable (rootDeviceWire.Bytes()), rootDeviceWire),
                PlainRow<DriveLetterUnavailable> ("DriveLetterUnavailable", "Varnholde::CoreBase::A:1", L""),
                PlainRow<DriverError> ("DriverError", "Varnholde::CoreBase::B:2", L""),
                PlainRow<EncryptedSystemRequired> ("EncryptedSystemRequired", "Varnholde::CoreBase::ChangePassword:39", L""),
                PlainRow<FilesystemTypeNotPermitted> ("FilesystemTypeNotPermitted", "Varnholde::UserMountOptions::CheckFilesystemType:95", L"minix"),
                PlainRow<HigherFuseVersionRequired> ("HigherFuseVersionRequired", "Varnholde::FuseService::Mount:3", L""),
                PlainRow<HostAccessDenied> ("HostAccessDenied", "Varnholde::RequesterIdentity::OpenHost:96", L"/root/volume.vrn"),
                PlainRow<KernelCryptoServiceTestFailed> ("KernelCryptoServiceTestFailed", "Varnholde::CoreLinux::MountVolumeNative:425", L""),
                PlainRow<LoopDeviceSetupFailed> ("LoopDeviceSetupFailed", "Varnholde::CoreLinux::AttachFileToLoopDevice:88",
                    L"/home/user/.varnholde_aux_mnt1/volume"),
                PlainRow<MountOptionNotPermitted> ("MountOptionNotPermitted", "Varnholde::UserMountOptions::Check:80", L"x-a=\""),
                PlainRow<MountPointNotPermitted> ("MountPointNotPermitted", "Varnholde::NoFollowDirectory::NoFollowDirectory:60", L"/home/user/mnt"),
                PlainRow<MountPointRequired> ("MountPointRequired", "Varnholde::CoreUnix::MountVolume:4", L""),
                PlainRow<MountPointUnavailable> ("MountPointUnavailable", "Varnholde::CoreUnix::MountFilesystem:342", L""),
                PlainRow<NoDriveLetterAvailable> ("NoDriveLetterAvailable", "Varnholde::CoreBase::C:5", L""),
                PlainRow<RequestNotPermitted> ("RequestNotPermitted", "Varnholde::ElevatedRequestPolicy::Apply:58", L"Varnholde::CoreServiceRequest"),
                PlainRow<TemporaryDirectoryFailure> ("TemporaryDirectoryFailure", "Varnholde::CoreUnix::MountVolume:493",
                    L"/tmp/.varnholde_aux_mnt256 \u00e9"),
                MakeRow<UnsupportedSectorSizeHiddenVolumeProtection, Exception> ("UnsupportedSectorSizeHiddenVolumeProtection",
                    UnsupportedSectorSizeHiddenVolumeProtection(), Wire ("UnsupportedSectorSizeHiddenVolumeProtection", "", L"")),
                MakeRow<UnsupportedSectorSizeNoKernelCrypto, Exception> ("UnsupportedSectorSizeNoKernelCrypto",
                    UnsupportedSectorSizeNoKernelCrypto(), Wire ("UnsupportedSectorSizeNoKernelCrypto", "", L"")),
                PlainRow<VolumeAlreadyMounted> ("VolumeAlreadyMounted", "Varnholde::CoreUnix::MountVolume:399", L""),
                PlainRow<VolumeHoldsNoFilesystem> ("VolumeHoldsNoFilesystem", "Varnholde::CoreUnix::MountAuxVolumeImage:374", L"/home/u/new.vol"),
                PlainRow<VolumeInUseElsewhere> ("VolumeInUseElsewhere", "Varnholde::CoreUnix::DetachForeignMounts:181", L"4242 (sleep)"),
                PlainRow<VolumeNotMounted> ("VolumeNotMounted", "Varnholde::CoreUnix::DismountVolume:99", L""),
                PlainRow<VolumeOfAnotherUser> ("VolumeOfAnotherUser", "Varnholde::ElevatedRequestPolicy::GetOwnMountedVolume:150", L"/home/other/volume.vrn"),
                PlainRow<VolumeSlotUnavailable> ("VolumeSlotUnavailable", "Varnholde::CoreBase::GetFirstFreeSlotNumber:121", L""),
                PlainRow<VolumeStillHeld> ("VolumeStillHeld", "Varnholde::CoreUnix::DismountVolume:175", L"/dev/loop9, held by 4242 (less)"),
            };
        }
    }

    // Each class is written as its fixed wire form, re-created by the factory
    // with its own class, raised again with Throw and caught by its own type
    // and by its base; its clone is the same object.
    TEST (CoreExceptionsTest, EveryClassCrossesTheServicePipeAsItself)
    {
        const std::vector<Row> rows = EveryCoreException();
        // Stops the test when a row is added or dropped without updating the count, so no class
        // goes untested unnoticed.
        ASSERT_EQ (27u, rows.size());

        for (const Row& row : rows)
        {
            // Labels every failure inside the loop with the class it came from.
            SCOPED_TRACE (row.ShortName);
            const Exception& sent = *row.Sent;

            // Checks the writer against the hand-built bytes, field order included.
            EXPECT_EQ (row.ExpectedWire, SerializedBytes (sent));

            // Decodes the expected bytes rather than the sent object's output, so the reading side
            // is checked even when the line above fails.
            std::unique_ptr<Serializable> received (Serializable::DeserializeNew (MemoryStreamOver (row.ExpectedWire)));
            const Serializable& receivedObject = *received;
            // ASSERT ends the whole test, skipping later rows, because the rest of the body relies
            // on the received object being this class.
            ASSERT_EQ (typeid (sent), typeid (receivedObject));
            const Exception& receivedException = dynamic_cast<const Exception&> (receivedObject);
            // Writing the received object again must give the same bytes: nothing lost or added in
            // the round trip.
            EXPECT_EQ (row.ExpectedWire, SerializedBytes (receivedException));
            EXPECT_STREQ (sent.what(), receivedException.what());
            EXPECT_EQ (sent.GetSubject(), receivedException.GetSubject());

            EXPECT_TRUE (row.IsCaughtAsOwnClass (receivedException));
            EXPECT_TRUE (row.IsCaughtAsBase (receivedException));
            // Every row is an Exception; the next two lines require false as well as true, by the
            // flags of the row.
            EXPECT_TRUE (ThrowIsCaughtAs<Exception> (receivedException));
            EXPECT_EQ (row.IsSystemException, ThrowIsCaughtAs<SystemException> (receivedException));
            EXPECT_EQ (row.IsExecutedProcessFailed, ThrowIsCaughtAs<ExecutedProcessFailed> (receivedException));

            try
            {
                // Given only a Serializable, it must raise the object as its own class; returning
                // instead is a failure.
                ExceptionBoundary::ThrowIfException (receivedObject);
                ADD_FAILURE() << "nothing raised";
            }
            catch (const Exception& raised)
            {
                // typeid on the caught base reference gives the dynamic type, so this tells
                // whether the raised object keeps its class rather than being cut down to
                // Exception.
                EXPECT_EQ (typeid (sent), typeid (raised));
                EXPECT_EQ (row.ExpectedWire, SerializedBytes (raised));
            }

            // Clone gives a new object owned here; it must have the same class and write the same
            // bytes.
            std::unique_ptr<Exception> clone (sent.Clone());
            const Exception& cloned = *clone;
            EXPECT_EQ (typeid (sent), typeid (cloned));
            EXPECT_EQ (row.ExpectedWire, SerializedBytes (cloned));

            // The factory looks the class up by the same name the header carries as
            // SerializableName.
            std::unique_ptr<Serializable> created (SerializerFactory::GetNewSerializable (row.ShortName));
            const Serializable& createdObject = *created;
            EXPECT_EQ (typeid (sent), typeid (createdObject));
        }
    }

    TEST (CoreExceptionsTest, ElevationFailedKeepsTheCommandItsExitCodeAndErrorOutput)
    {
        const ElevationFailed sent ("Varnholde::CoreService::StartElevated:150", "sudo", 1, "sudo: 3 incorrect password attempts\n");

        std::unique_ptr<Serializable> received (Serializable::DeserializeNew (MemoryStreamOver (SerializedBytes (sent))));
        try
        {
            // Caught through ExecutedProcessFailed to show the accessors are reached through the
            // base.
            dynamic_cast<const Exception&> (*received).Throw();
            ADD_FAILURE() << "nothing raised";
        }
        catch (const ExecutedProcessFailed& caught)
        {
            ASSERT_EQ (typeid (ElevationFailed), typeid (caught));
            EXPECT_STREQ ("Varnholde::CoreService::StartElevated:150", caught.what());
            // The constructor is given no subject, so it must arrive empty.
            EXPECT_EQ (L"", caught.GetSubject());
            EXPECT_EQ ("sudo", caught.GetCommand());
            EXPECT_EQ (1, caught.GetExitCode());
            EXPECT_EQ ("sudo: 3 incorrect password attempts\n", caught.GetErrorOutput());
        }
    }

    TEST (CoreExceptionsTest, RootDeviceUnavailableCarriesTheSentErrorCodeNotTheLocalErrno)
    {
        // Empty message and subject; only the error code matters here.
        const std::vector<byte> wire = Wire ("RootDeviceUnavailable", "", L"").Add ("ErrorCode", static_cast<int64> (ENODEV)).Bytes();

        // Shows a locally constructed one takes errno, here EACCES.
        errno = EACCES;
        RootDeviceUnavailable local;
        EXPECT_EQ (EACCES, local.GetErrorCode());

        // Set again before decoding: if decoding took errno, the result would read EACCES instead
        // of the sent ENODEV.
        errno = EACCES;
        std::unique_ptr<Serializable> received (Serializable::DeserializeNew (MemoryStreamOver (wire)));
        const SystemException& receivedException = dynamic_cast<const SystemException&> (*received);
        EXPECT_EQ (ENODEV, receivedException.GetErrorCode());

        // The clone must keep the decoded code, not take errno either.
        std::unique_ptr<Exception> clone (receivedException.Clone());
        EXPECT_EQ (ENODEV, dynamic_cast<const SystemException&> (*clone).GetErrorCode());
    }
}
