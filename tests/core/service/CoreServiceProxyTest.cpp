// The core of the user's process: privileged operations go to the service,
// keyfiles are applied before a mount request leaves, and the password
// cache is kept and tried here. The service is a scripted stand-in.

#include <atomic>
#include <fstream>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Core.h"
#include "core/CoreLinux.h"
#include "core/service/CoreServiceProxy.h"
#include "core/service/CoreServiceResponse.h"
#include "platform/PlatformExceptions.h"
#include "tests/core/service/ScriptedService.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Copies the bytes of text into a new VolumePassword, with no terminator. For example,
        // "secret" becomes a 6-byte password.
        SharedPtr<VolumePassword> PasswordOf (const std::string& text)
        {
            return SharedPtr<VolumePassword> (new VolumePassword (reinterpret_cast<const byte*> (text.data()), text.size()));
        }

        // Reads back exactly Size() bytes, so tests compare passwords byte for byte, including
        // derived passwords that are not printable.
        std::string TextOf (const VolumePassword& password)
        {
            return std::string (reinterpret_cast<const char*> (password.GetData()), password.Size());
        }

        // Only Path is checked by the tests. The slot number is fixed at 3 so that the volume info
        // is filled in.
        SharedPtr<VolumeInfo> VolumeAt (const std::wstring& path)
        {
            SharedPtr<VolumeInfo> volume (new VolumeInfo);
            volume->Path = VolumePath (path);
            volume->SlotNumber = 3;
            return volume;
        }

        // Mounts when the password (keyfiles applied) is the one given, else
        // answers with the exception given.
        template <class Rejection>
        ScriptedService::Answer MountWith (const std::string& rightPassword)
        {
            // The lambda holds its own copy of rightPassword, so the answer stays valid after the
            // caller's string is gone. Rejection must be buildable from a source position and a
            // wide-string subject, and must be serializable into the reply.
            return [rightPassword] (const CoreServiceRequest& request, SharedPtr<Stream> reply) {
                // Casting to a reference throws std::bad_cast if the request is not a mount
                // request, so any other request sent to this answer fails the test.
                const MountVolumeRequest& mount = dynamic_cast<const MountVolumeRequest&> (request);
                // A null password takes the rejection branch as well. Only a byte-exact match of
                // the received password mounts the volume.
                if (mount.Options->Password && TextOf (*mount.Options->Password) == rightPassword)
                    MountVolumeResponse (VolumeAt (*mount.Options->Path)).Serialize (reply);
                else
                    Rejection (SRC_POS, std::wstring (L"rejected")).Serialize (reply);
            };
        }

        // Records, in the order raised, the path of every volume passed to the global Core's
        // mounted and dismounted events while the recorder exists.
        class EventRecorder
        {
        public:
            EventRecorder ()
            {
                // Connects in the constructor, so a recorder sees only events raised after it was
                // declared in a test.
                Core->VolumeMountedEvent.Connect (EventConnector<EventRecorder> (this, &EventRecorder::OnMounted));
                Core->VolumeDismountedEvent.Connect (EventConnector<EventRecorder> (this, &EventRecorder::OnDismounted));
            }
            // Disconnects so that the global Core does not call a recorder that no longer exists
            // once its test scope ends.
            ~EventRecorder ()
            {
                Core->VolumeMountedEvent.Disconnect (this);
                Core->VolumeDismountedEvent.Disconnect (this);
            }
            // Casting the arguments to a VolumeEventArgs reference throws std::bad_cast if the
            // event carries other arguments.
            void OnMounted (EventArgs& args) { Mounted.push_back (dynamic_cast<VolumeEventArgs&> (args).MountedVolume->Path); }
            void OnDismounted (EventArgs& args) { Dismounted.push_back (dynamic_cast<VolumeEventArgs&> (args).MountedVolume->Path); }

            std::vector<std::wstring> Mounted;
            std::vector<std::wstring> Dismounted;
        };

        class CoreServiceProxyTest : public ::testing::Test
        {
        protected:
            // Core and its password cache are global and outlive each test. Wiping before and
            // after each test keeps cached passwords from one test out of the next, and the
            // cache-order and cache-content checks depend on this.
            void SetUp () override { Core->WipePasswordCache(); }
            void TearDown () override { Core->WipePasswordCache(); }

            // Every mount targets the same path. A null password means "no password given", which
            // makes the proxy fall back to the cache.
            MountOptions Options (SharedPtr<VolumePassword> password) const
            {
                MountOptions options;
                options.Path.Reset (new VolumePath (L"/srv/volume.img"));
                options.Password = password;
                return options;
            }

            // Rewrites the keyfile on each call. The temporary stream is closed at the end of its
            // statement, before the Keyfile refers to the file, so every call resets the content
            // to "keyfile content".
            SharedPtr<KeyfileList> Keyfiles () const
            {
                std::ofstream (Directory / "keyfile") << "keyfile content";
                SharedPtr<KeyfileList> keyfiles (new KeyfileList);
                keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilePath (Directory / "keyfile"))));
                return keyfiles;
            }

            // Derives the expected password bytes with the same Keyfile::ApplyListToPassword over
            // a fresh keyfile list, so no test hard-codes the derived value.
            std::string WithKeyfiles (const std::string& password) const
            {
                return TextOf (*Keyfile::ApplyListToPassword (Keyfiles(), PasswordOf (password)));
            }

            TemporaryDirectory Directory;
        };
    }

    TEST_F (CoreServiceProxyTest, TheGlobalCoreIsTheProxy)
    {
        // The global Core is a CoreServiceProxy over CoreLinux.
        EXPECT_TRUE (dynamic_cast<CoreServiceProxy<CoreLinux>*> (Core.get()));
        const CoreBase& direct = *CoreDirect;
        // typeid on a reference to a polymorphic type gives its dynamic type, so this checks that
        // CoreDirect is a plain CoreLinux and not a proxy.
        EXPECT_EQ (typeid (CoreLinux), typeid (direct));
    }

    TEST_F (CoreServiceProxyTest, EachPrivilegedOperationSendsItsArgumentsAndReturnsWhatTheServiceAnswered)
    {
        // One row per privileged operation. Answer writes the serialized response the service
        // returns, and ExpectSent inspects the single request the operation sent.
        struct Case
        {
            const char* Operation;
            std::function<void (SharedPtr<Stream> reply)> Answer;
            // Calls the operation and checks what it returned.
            std::function<void ()> Call;
            std::function<void (const CoreServiceRequest& sent)> ExpectSent;
        };

        // Cases that capture by reference use this volume. It lives until the loop below has run
        // every case.
        const SharedPtr<VolumeInfo> volume = VolumeAt (L"/srv/a.img");
        const Case cases[] = {
            { "CheckFilesystem",
                [] (SharedPtr<Stream> reply) { CheckFilesystemResponse().Serialize (reply); },
                [&] { Core->CheckFilesystem (volume, true); },
                [] (const CoreServiceRequest& sent) {
                    const CheckFilesystemRequest* check = dynamic_cast<const CheckFilesystemRequest*> (&sent);
                    // ASSERT_TRUE inside a void lambda returns only from the lambda. It skips that
                    // case's remaining checks but leaves the loop running.
                    ASSERT_TRUE (check);
                    EXPECT_EQ (L"/srv/a.img", static_cast<std::wstring> (check->MountedVolumeInfo->Path));
                    EXPECT_TRUE (check->Repair);
                } },
            { "CreateFilesystem",
                [] (SharedPtr<Stream> reply) { CreateFilesystemResponse().Serialize (reply); },
                [&] { Core->CreateFilesystem (volume, CreatedFilesystemType::Ext4); },
                [] (const CoreServiceRequest& sent) {
                    const CreateFilesystemRequest* create = dynamic_cast<const CreateFilesystemRequest*> (&sent);
                    ASSERT_TRUE (create);
                    EXPECT_EQ (L"/srv/a.img", static_cast<std::wstring> (create->MountedVolumeInfo->Path));
                    // The request carries the filesystem type as a uint32, so the enum is
                    // converted before comparing.
                    EXPECT_EQ (uint32 (CreatedFilesystemType::Ext4), create->Filesystem);
                } },
            { "DismountFilesystem",
                [] (SharedPtr<Stream> reply) { DismountFilesystemResponse().Serialize (reply); },
                [] { Core->DismountFilesystem (DirectoryPath (L"/media/a"), true); },
                [] (const CoreServiceRequest& sent) {
                    const DismountFilesystemRequest* dismount = dynamic_cast<const DismountFilesystemRequest*> (&sent);
                    ASSERT_TRUE (dismount);
                    EXPECT_EQ (L"/media/a", static_cast<std::wstring> (dismount->MountPoint));
                    EXPECT_TRUE (dismount->Force);
                } },
            { "DismountVolume",
                [] (SharedPtr<Stream> reply) { DismountVolumeResponse (VolumeAt (L"/srv/answered.img")).Serialize (reply); },
                [&] { EXPECT_EQ (L"/srv/answered.img", static_cast<std::wstring> (Core->DismountVolume (volume, true, false)->Path)); },
                [] (const CoreServiceRequest& sent) {
                    const DismountVolumeRequest* dismount = dynamic_cast<const DismountVolumeRequest*> (&sent);
                    ASSERT_TRUE (dismount);
                    EXPECT_EQ (L"/srv/a.img", static_cast<std::wstring> (dismount->MountedVolumeInfo->Path));
                    EXPECT_TRUE (dismount->IgnoreOpenFiles);
                    EXPECT_FALSE (dismount->SyncVolumeInfo);
                } },
            { "GetDeviceSectorSize",
                [] (SharedPtr<Stream> reply) { GetDeviceSectorSizeResponse (4096).Serialize (reply); },
                [] { EXPECT_EQ (4096u, Core->GetDeviceSectorSize (DevicePath (L"/dev/sdz"))); },
                [] (const CoreServiceRequest& sent) {
                    const GetDeviceSectorSizeRequest* size = dynamic_cast<const GetDeviceSectorSizeRequest*> (&sent);
                    ASSERT_TRUE (size);
                    EXPECT_EQ (L"/dev/sdz", static_cast<std::wstring> (size->Path));
                } },
            { "GetDeviceSize",
                [] (SharedPtr<Stream> reply) { GetDeviceSizeResponse (0x123456789AULL).Serialize (reply); },
                [] { EXPECT_EQ (0x123456789AULL, Core->GetDeviceSize (DevicePath (L"/dev/sdy"))); },
                [] (const CoreServiceRequest& sent) {
                    const GetDeviceSizeRequest* size = dynamic_cast<const GetDeviceSizeRequest*> (&sent);
                    ASSERT_TRUE (size);
                    EXPECT_EQ (L"/dev/sdy", static_cast<std::wstring> (size->Path));
                } },
            { "SetFileOwner",
                [] (SharedPtr<Stream> reply) { SetFileOwnerResponse().Serialize (reply); },
                [] { Core->SetFileOwner (FilesystemPath (L"/dev/loop3"), UserId (1234)); },
                [] (const CoreServiceRequest& sent) {
                    const SetFileOwnerRequest* setOwner = dynamic_cast<const SetFileOwnerRequest*> (&sent);
                    ASSERT_TRUE (setOwner);
                    EXPECT_EQ (L"/dev/loop3", static_cast<std::wstring> (setOwner->Path));
                    EXPECT_EQ (1234u, setOwner->Owner.SystemId);
                } },
        };

        for (const Case& operation : cases)
        {
            SCOPED_TRACE (operation.Operation);
            // A new service is created for each case, so GetRequests holds only that case's
            // traffic. The lambda's reference to operation stays valid for the loop body.
            ScriptedService service ([&operation] (const CoreServiceRequest&, SharedPtr<Stream> reply) { operation.Answer (reply); });
            operation.Call();
            const std::vector<SharedPtr<CoreServiceRequest> > sent = service.GetRequests();
            // Each operation must send exactly one request, with no retry or extra query. Checking
            // the count first keeps sent[0] in range.
            ASSERT_EQ (1u, sent.size());
            operation.ExpectSent (*sent[0]);
        }
    }

    TEST_F (CoreServiceProxyTest, KeyfilesAreAppliedBeforeTheRequestLeavesAndTheResultIsCached)
    {
        // The service accepts only the keyfile-derived form of "secret". If the proxy sent the
        // plain password, the mount would fail with PasswordIncorrect.
        ScriptedService service (MountWith<PasswordIncorrect> (WithKeyfiles ("secret")));
        EventRecorder events;

        MountOptions options = Options (PasswordOf ("secret"));
        options.Keyfiles = Keyfiles();
        options.CachePassword = true;
        // A null result would mean the mount failed even though no exception was thrown.
        ASSERT_TRUE (Core->MountVolume (options));

        const MountVolumeRequest& sent = dynamic_cast<const MountVolumeRequest&> (*service.GetRequests().at (0));
        // The request carries a non-null but empty keyfile list, because the keyfiles have already
        // been folded into the password.
        EXPECT_TRUE (sent.Options->Keyfiles && sent.Options->Keyfiles->empty());
        // A protection password is sent even though none was given: present, but zero bytes long.
        ASSERT_TRUE (sent.Options->ProtectionPassword);
        EXPECT_EQ (0u, sent.Options->ProtectionPassword->Size());
        // The caller's options keep their one keyfile and plain password, so the proxy applies
        // keyfiles to its own copy.
        EXPECT_EQ (1u, options.Keyfiles->size());
        EXPECT_EQ ("secret", TextOf (*options.Password));
        // The mounted event fires once, with the path from the service's response.
        EXPECT_EQ (std::vector<std::wstring> { L"/srv/volume.img" }, events.Mounted);

        // Nothing given: the cached password, keyfiles applied, opens it.
        EXPECT_FALSE (Core->IsPasswordCacheEmpty());
        // No password and no keyfiles are given. Because the service accepts only the derived
        // bytes, this mount succeeds only if the cache holds the keyfile-applied password.
        MountOptions fromCache = Options (SharedPtr<VolumePassword>());
        EXPECT_TRUE (Core->MountVolume (fromCache));
        // The cached password used for the mount is not written back into the caller's options.
        EXPECT_FALSE (fromCache.Password);
        EXPECT_EQ (2u, events.Mounted.size());
    }

    // The cache keeps the password the service took: a keyfile that
    // changes once the request has left changes nothing of it.
    TEST_F (CoreServiceProxyTest, TheCachedPasswordIsTheOneSent)
    {
        // The expected bytes are computed before the service changes the keyfile.
        const std::string sentPassword = WithKeyfiles ("secret");
        const auto keyfilePath = Directory / "keyfile";
        const ScriptedService::Answer mount = MountWith<PasswordIncorrect> (sentPassword);
        // The service rewrites the keyfile on receipt, before it answers. A password derived again
        // from the keyfile after that point would differ from the one sent.
        ScriptedService service ([keyfilePath, mount] (const CoreServiceRequest& request, SharedPtr<Stream> reply) {
            std::ofstream (keyfilePath) << "other content";
            mount (request, reply);
        });

        MountOptions options = Options (PasswordOf ("secret"));
        options.Keyfiles = Keyfiles();
        options.CachePassword = true;
        ASSERT_TRUE (Core->MountVolume (options));

        const std::list<SharedPtr<VolumePassword> > cached = PasswordCache::GetPasswords();
        // The successful mount adds exactly one entry to the cache.
        ASSERT_EQ (1u, cached.size());
        EXPECT_EQ (sentPassword, TextOf (*cached.front()));
    }

    TEST_F (CoreServiceProxyTest, CachedPasswordsAreTriedNewestFirstAndTheLastRejectionIsThrown)
    {
        // Only "older" is accepted, and it is stored first, so at least one rejection must happen
        // before success.
        ScriptedService service (MountWith<PasswordIncorrect> ("older"));
        PasswordCache::Store (*PasswordOf ("older"));
        PasswordCache::Store (*PasswordOf ("newest"));

        MountOptions options = Options (SharedPtr<VolumePassword>());
        // The mount succeeds through the cache alone, since the options carry no password.
        EXPECT_TRUE (Core->MountVolume (options));
        EXPECT_FALSE (options.Password);

        std::vector<std::string> tried;
        for (const SharedPtr<CoreServiceRequest>& request : service.GetRequests())
            tried.push_back (TextOf (*dynamic_cast<const MountVolumeRequest&> (*request).Options->Password));
        // The proxy sends one request per cached password it tries. "newest" was stored last and
        // tried first, and after its rejection "older" was tried and accepted.
        EXPECT_EQ ((std::vector<std::string> { "newest", "older" }), tried);
        // A successful try does not reorder the cache: the password stored last stays at the
        // front.
        EXPECT_EQ ("newest", TextOf (*PasswordCache::GetPasswords().front()));

        Core->WipePasswordCache();
        EXPECT_TRUE (Core->IsPasswordCacheEmpty());
        PasswordCache::Store (*PasswordOf ("wrong"));
        MountOptions failing = Options (SharedPtr<VolumePassword>());
        // When every cached password fails, the last rejection reaches the caller with its type
        // and the service's subject unchanged. caughtException is provided by the macro for this
        // check.
        EXPECT_THROW_EXACTLY (Core->MountVolume (failing), PasswordIncorrect,
            EXPECT_EQ (L"rejected", caughtException.GetSubject()));
        // A failed cached mount leaves the caller's password null as well.
        EXPECT_FALSE (failing.Password);
    }

    // A mount that tries the cached passwords still sends the protection
    // password as its keyfiles make it: the service takes no keyfiles.
    TEST_F (CoreServiceProxyTest, CachedPasswordsGoWithTheProtectionKeyfilesApplied)
    {
        // The protection password the service must receive is "hidden" with the protection
        // keyfiles applied.
        const std::string protectionPassword = WithKeyfiles ("hidden");
        // This service checks only the protection password, so whatever cached main password is
        // sent is accepted.
        ScriptedService service ([protectionPassword] (const CoreServiceRequest& request, SharedPtr<Stream> reply) {
            const MountVolumeRequest& mount = dynamic_cast<const MountVolumeRequest&> (request);
            if (mount.Options->ProtectionPassword && TextOf (*mount.Options->ProtectionPassword) == protectionPassword)
                MountVolumeResponse (VolumeAt (*mount.Options->Path)).Serialize (reply);
            else
                ProtectionPasswordIncorrect (SRC_POS, std::wstring (L"rejected")).Serialize (reply);
        });
        PasswordCache::Store (*PasswordOf ("cached"));

        MountOptions options = Options (SharedPtr<VolumePassword>());
        options.Protection = VolumeProtection::HiddenVolumeReadOnly;
        options.ProtectionPassword = PasswordOf ("hidden");
        options.ProtectionKeyfiles = Keyfiles();
        // The main password is null, so the one cached password is tried, while the protection
        // keyfiles are applied to "hidden".
        EXPECT_NO_THROW (EXPECT_TRUE (Core->MountVolume (options)));

        // One cached password means exactly one request.
        ASSERT_EQ (1u, service.GetRequests().size());
        const MountVolumeRequest& sent = dynamic_cast<const MountVolumeRequest&> (*service.GetRequests().front());
        ASSERT_TRUE (sent.Options->Password);
        EXPECT_EQ ("cached", TextOf (*sent.Options->Password));
        // The protection keyfiles are already folded into the protection password, so the request
        // carries none, or an empty list.
        EXPECT_TRUE (!sent.Options->ProtectionKeyfiles || sent.Options->ProtectionKeyfiles->empty());
        // The caller's protection password and keyfile list are left as given.
        EXPECT_EQ ("hidden", TextOf (*options.ProtectionPassword));
        EXPECT_EQ (1u, options.ProtectionKeyfiles->size());
        EXPECT_FALSE (options.Password);

        // A wrong protection password is told as one given with keyfiles.
        options.ProtectionPassword = PasswordOf ("wrong");
        // The protection keyfiles are set, so the service's ProtectionPasswordIncorrect reaches
        // the caller as ProtectionPasswordKeyfilesIncorrect, even during a cached-password mount.
        EXPECT_THROW_EXACTLY (Core->MountVolume (options), ProtectionPasswordKeyfilesIncorrect);
        // The options still carry no main password after the failure.
        EXPECT_FALSE (options.Password);
    }

    TEST_F (CoreServiceProxyTest, RejectionsWithKeyfilesSayThatKeyfilesWereGiven)
    {
        {
            // No password matches "never", so every mount in this block is rejected.
            ScriptedService service (MountWith<PasswordIncorrect> ("never"));
            MountOptions options = Options (PasswordOf ("secret"));
            options.Keyfiles = Keyfiles();
            // With main keyfiles given, PasswordIncorrect becomes PasswordKeyfilesIncorrect. The
            // new exception does not carry the service's "rejected" subject.
            EXPECT_THROW_EXACTLY (Core->MountVolume (options), PasswordKeyfilesIncorrect, EXPECT_EQ (L"", caughtException.GetSubject()));

            MountOptions plain = Options (PasswordOf ("secret"));
            // Without keyfiles, the service's exception type passes through unchanged.
            EXPECT_THROW_EXACTLY (Core->MountVolume (plain), PasswordIncorrect);
        }
        {
            ScriptedService service (MountWith<ProtectionPasswordIncorrect> ("never"));
            MountOptions options = Options (PasswordOf ("secret"));
            options.ProtectionKeyfiles = Keyfiles();
            // Only the protection keyfiles decide whether a protection rejection becomes a keyfile
            // rejection.
            EXPECT_THROW_EXACTLY (Core->MountVolume (options), ProtectionPasswordKeyfilesIncorrect);

            // Main keyfiles alone do not make it a keyfile rejection of the protected volume.
            MountOptions mainKeyfiles = Options (PasswordOf ("secret"));
            mainKeyfiles.Keyfiles = Keyfiles();
            EXPECT_THROW_EXACTLY (Core->MountVolume (mainKeyfiles), ProtectionPasswordIncorrect);
        }
        // None of these failed mounts put anything into the password cache.
        EXPECT_TRUE (Core->IsPasswordCacheEmpty());
    }

    TEST_F (CoreServiceProxyTest, DismountRaisesItsEventOnlyAfterTheServiceAnswered)
    {
        std::atomic<bool> fail (false);
        // The fail flag switches the answer between the two calls below without replacing the
        // service.
        ScriptedService service ([&fail] (const CoreServiceRequest& request, SharedPtr<Stream> reply) {
            if (fail)
                NotApplicable (SRC_POS).Serialize (reply);
            else
                DismountVolumeResponse (dynamic_cast<const DismountVolumeRequest&> (request).MountedVolumeInfo).Serialize (reply);
        });
        EventRecorder events;

        // The first dismount succeeds, and the returned path is the one the service sent back.
        EXPECT_EQ (L"/srv/a.img", static_cast<std::wstring> (Core->DismountVolume (VolumeAt (L"/srv/a.img"))->Path));
        fail = true;
        // The service's NotApplicable error is thrown to the caller as NotApplicable.
        EXPECT_THROW (Core->DismountVolume (VolumeAt (L"/srv/b.img")), NotApplicable);
        // Only a.img was recorded, so the dismounted event fires only after a successful answer
        // and never for the rejected b.img.
        EXPECT_EQ (std::vector<std::wstring> { L"/srv/a.img" }, events.Dismounted);
    }
}
