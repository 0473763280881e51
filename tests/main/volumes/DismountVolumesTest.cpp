// Dismount, list and properties of the user interface over a core whose
// dismounts follow a script: the order of dismounts, the second pass for
// volumes that failed, the force questions, the verbose report, and the
// texts of the list and of the properties.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreLinux.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "tests/main/ReplacedCore.h"
#include "tests/main/ScriptedInterface.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // What the core does with one dismount of a volume.
        enum class Outcome
        {
            // Also the default: a path with no entries in Script, or whose entries are used up, is
            // dismounted without error.
            Dismounted,
            InUse,              // MountedVolumeInUse
            Failed,             // umount refused
            ProtectionTriggered // dismounted; the hidden volume's protection had been triggered
        };

        // Dismounts by script; every call is logged as "path" or "path forced".
        class ScriptedCore : public CoreLinux
        {
        public:
            // The call is logged before the script is consulted, so a dismount that throws is
            // still in Calls. Each call takes at most one outcome for its path, so { Failed,
            // Failed } fails the first two dismounts of that path and lets any third succeed. The
            // expected logs below never end in " synced", so the tests also require the interface
            // to pass syncVolumeInfo as false.
            SharedPtr<VolumeInfo> DismountVolume (SharedPtr<VolumeInfo> volume, bool ignoreOpenFiles, bool syncVolumeInfo) override
            {
                const std::string path = StringConverter::ToSingle (std::wstring (volume->Path));
                Calls.push_back (path + (ignoreOpenFiles ? " forced" : "") + (syncVolumeInfo ? " synced" : ""));

                // operator[] makes an empty deque for a path that was never scripted, and that
                // path then takes Dismounted.
                std::deque<Outcome>& outcomes = Script[path];
                const Outcome outcome = outcomes.empty() ? Outcome::Dismounted : outcomes.front();
                if (!outcomes.empty())
                    outcomes.pop_front();

                switch (outcome)
                {
                case Outcome::InUse:
                    // InUse and Failed both leave by throwing, before the volume is returned.
                    // These exceptions are what lead the interface to its force question or to its
                    // second pass.
                    throw MountedVolumeInUse (SRC_POS);
                case Outcome::Failed:
                    // The tests expect this same exception to reach the caller when the retry of a
                    // volume fails as well.
                    throw ExecutedProcessFailed (SRC_POS, "umount", 32, "umount: target is busy.\n");
                case Outcome::ProtectionTriggered:
                    // The flag is set on the info that is returned, so the interface sees it only
                    // after a dismount that succeeded.
                    volume->HiddenVolumeProtectionTriggered = true;
                    break;
                case Outcome::Dismounted:
                    break;
                }
                return volume;
            }

            // Always empty, so DismountAllVolumes finds nothing to dismount.
            VolumeInfoList GetMountedVolumes (const VolumePath& = VolumePath()) const override { return VolumeInfoList(); }

            // Outcomes per path, taken from the front. A test fills this before making the call
            // that dismounts.
            std::map<std::string, std::deque<Outcome> > Script;
            // Every DismountVolume call in order, with " forced" when open files were to be
            // ignored.
            std::vector<std::string> Calls;
        };

        class DismountVolumesTest : public ::testing::Test
        {
        protected:
            // The texts are loaded once for the whole suite, and the expected strings below are
            // compared against them.
            static void SetUpTestSuite () { Messages.Load(); }

            // Members initialise in declaration order, so Scripted is set before Replaced is built
            // from it, and Interface is built last.
            DismountVolumesTest () : Scripted (new ScriptedCore), Replaced (Scripted) { }

            // Mounted at the moment given: a larger number is a later mount.
            static SharedPtr<VolumeInfo> Volume (const std::string& path, uint64 mountedAt)
            {
                SharedPtr<VolumeInfo> volume (new VolumeInfo);
                volume->Path = VolumePath (StringConverter::ToWide (path));
                // Apart from the path, this is the only field that differs between the three
                // volumes of ThreeVolumes.
                volume->SerialInstanceNumber = mountedAt;
                volume->SlotNumber = 1;
                return volume;
            }

            // A, B and C mounted in that order, given in another.
            static VolumeInfoList ThreeVolumes ()
            {
                // They are given as B, A, C, so an interface that kept the given order would
                // dismount B first and fail the ordering test.
                return { Volume ("/v/B", 2), Volume ("/v/A", 1), Volume ("/v/C", 3) };
            }

            // The text of one dismount report. The verbose tests join several of these into a
            // single shown message.
            static std::string Dismounted (const std::string& path) { return "Volume \"" + path + "\" has been dismounted."; }

            // A plain pointer to the core handed to Replaced, kept so the tests can set Script and
            // read Calls.
            ScriptedCore* Scripted;
            ReplacedCore Replaced;
            // Records each shown message as "kind: text" in Shown, and answers questions in turn
            // from Answers.
            ScriptedInterface Interface;
        };
    }

    // With verbose set, the three reports reach the interface as one info message, joined by
    // newlines, rather than as three separate messages.
    TEST_F (DismountVolumesTest, NewestIsDismountedFirstAndReportedInOneBlock)
    {
        Interface.SetVerbose (true);
        Interface.DismountVolumes (ThreeVolumes(), false, true);

        // C, B, A: the newest mount is dismounted first.
        EXPECT_EQ (std::vector<std::string> ({ "/v/C", "/v/B", "/v/A" }), Scripted->Calls);
        EXPECT_EQ (std::vector<std::string> ({ "info: " + Dismounted ("/v/C") + "\n" + Dismounted ("/v/B") + "\n" + Dismounted ("/v/A") }),
            Interface.Shown);
    }

    // B fails once, so the first pass goes on to A and B is retried at the end. Its report comes
    // after A's because reports follow the order in which dismounts succeeded.
    TEST_F (DismountVolumesTest, VolumeThatFailsOnceIsRetriedAfterTheOthers)
    {
        Interface.SetVerbose (true);
        Scripted->Script["/v/B"] = { Outcome::Failed };
        Interface.DismountVolumes (ThreeVolumes(), false, true);

        EXPECT_EQ (std::vector<std::string> ({ "/v/C", "/v/B", "/v/A", "/v/B" }), Scripted->Calls);
        EXPECT_EQ (std::vector<std::string> ({ "info: " + Dismounted ("/v/C") + "\n" + Dismounted ("/v/A") + "\n" + Dismounted ("/v/B") }),
            Interface.Shown);
    }

    // The second failure of B passes the core's exception to the caller. Nothing is shown, not
    // even for C and A, which were dismounted: the report block is never reached.
    TEST_F (DismountVolumesTest, VolumeThatFailsTwiceEndsTheCommandWithoutReport)
    {
        Interface.SetVerbose (true);
        Scripted->Script["/v/B"] = { Outcome::Failed, Outcome::Failed };
        EXPECT_THROW (Interface.DismountVolumes (ThreeVolumes(), false, true), ExecutedProcessFailed);

        EXPECT_EQ (std::vector<std::string> ({ "/v/C", "/v/B", "/v/A", "/v/B" }), Scripted->Calls);
        EXPECT_EQ (std::vector<std::string>(), Interface.Shown);
    }

    // Without anyone to ask, a single volume in use stays mounted: that is a failure.
    TEST_F (DismountVolumesTest, SingleVolumeInUseFailsWhenNoOneCanBeAsked)
    {
        Scripted->Script["/v/A"] = { Outcome::InUse };
        // With the last argument false, no question is asked. After one unforced call, the in-use
        // exception goes straight to the caller.
        EXPECT_THROW (Interface.DismountVolume (Volume ("/v/A", 1), false, false), MountedVolumeInUse);

        EXPECT_EQ (std::vector<std::string> ({ "/v/A" }), Scripted->Calls);
        EXPECT_EQ (std::vector<std::string>(), Interface.Shown);
    }

    // What the user is told after a forced dismount.
    std::string Forced (const std::string& path)
    {
        // Shown as a warning after each forced dismount, one message per volume.
        return "warning: Volume \"" + path + "\" has been dismounted by force: files still open on it are cut off from it,"
            " and its filesystem is released when they are closed.";
    }

    TEST_F (DismountVolumesTest, SingleVolumeInUseIsForcedOnlyWhenTheUserSaysSo)
    {
        // This is how the interface's force question for the single volume is recorded in Shown.
        const std::string question = "question [yes] warning: Volume \"/v/A\" contains files or folders being used by applications or system."
            "\n\nForce dismount?";

        Scripted->Script["/v/A"] = { Outcome::InUse };
        Interface.Answers = { true };
        // On yes, a second call is made with ignoreOpenFiles set, logged as " forced", and the
        // force warning follows the question.
        Interface.DismountVolume (Volume ("/v/A", 1), false, true);
        EXPECT_EQ (std::vector<std::string> ({ "/v/A", "/v/A forced" }), Scripted->Calls);
        EXPECT_EQ (std::vector<std::string> ({ question, Forced ("/v/A") }), Interface.Shown);

        // The logs are reset and A is scripted again, because the first half used up A's InUse
        // outcome.
        Scripted->Calls.clear();
        Interface.Shown.clear();
        Scripted->Script["/v/A"] = { Outcome::InUse };
        Interface.Answers = { false };
        // On no, UserAbort is thrown and no forced call is made.
        EXPECT_THROW (Interface.DismountVolume (Volume ("/v/A", 1), false, true), UserAbort);
        EXPECT_EQ (std::vector<std::string> ({ "/v/A" }), Scripted->Calls);
        EXPECT_EQ (std::vector<std::string> ({ question }), Interface.Shown);
    }

    // A and C are in use. The first pass tries all three volumes, a single question covers both,
    // and the second pass forces C and then A, keeping the newest first.
    TEST_F (DismountVolumesTest, VolumesInUseAreForcedInTheSecondPassAfterOneQuestion)
    {
        Scripted->Script["/v/A"] = { Outcome::InUse };
        Scripted->Script["/v/C"] = { Outcome::InUse };
        Interface.Answers = { true };
        Interface.DismountVolumes (ThreeVolumes(), false, true);

        EXPECT_EQ (std::vector<std::string> ({ "/v/C", "/v/B", "/v/A", "/v/C forced", "/v/A forced" }), Scripted->Calls);
        EXPECT_EQ (std::vector<std::string> ({ "question [yes] warning: Some volumes contain files or folders being used by applications or system."
            "\n\nForce dismount?", Forced ("/v/C"), Forced ("/v/A") }), Interface.Shown);
    }

    TEST_F (DismountVolumesTest, TriggeredHiddenVolumeProtectionIsWarnedOfAfterTheDismount)
    {
        // The dismount succeeds but sets the protection flag. The warning is the only message, and
        // only its beginning is checked.
        Scripted->Script["/v/A"] = { Outcome::ProtectionTriggered };
        Interface.DismountVolume (Volume ("/v/A", 1), false, true);

        ASSERT_EQ (1u, Interface.Shown.size());
        EXPECT_EQ (0u, Interface.Shown[0].find ("warning: WARNING: Data were attempted to be saved to the hidden volume area of the volume \"/v/A\"!"))
            << Interface.Shown[0];
    }

    TEST_F (DismountVolumesTest, DismountOfAllWithNothingMountedSaysSoAndReturns)
    {
        // GetMountedVolumes returns nothing here, so no dismount call is made.
        Interface.DismountAllVolumes (false, true);

        EXPECT_EQ (std::vector<std::string>(), Scripted->Calls);
        EXPECT_EQ (std::vector<std::string> ({ "info: No volumes mounted." }), Interface.Shown);
    }

    // Each line starts with the slot number. A path or mount point holding a blank, a quote or a
    // tab is wrapped in single quotes with each inner quote doubled, and a missing device or mount
    // point is shown as "-".
    TEST_F (DismountVolumesTest, ListQuotesPathsWithBlanksAndMarksMissingFields)
    {
        SharedPtr<VolumeInfo> spaced = Volume ("/home/u/it's mine", 1);
        spaced->SlotNumber = 2;
        spaced->VirtualDevice = DevicePath (L"/dev/loop3");
        spaced->MountPoint = DirectoryPath (L"/mnt/my volume");
        SharedPtr<VolumeInfo> bare = Volume ("/home/u/a", 2);
        bare->SlotNumber = 11;
        bare->MountPoint = DirectoryPath (L"/mnt/a");
        SharedPtr<VolumeInfo> unmountedFilesystem = Volume ("/home/u/b", 3);
        // The slot stays at the helper's 1, which is why this line begins "1:".
        unmountedFilesystem->VirtualDevice = DevicePath (L"/dev/loop4");
        // A quote alone, or a tab, makes a path as ambiguous as a blank.
        SharedPtr<VolumeInfo> quoted = Volume ("/home/u/it's", 4);
        quoted->SlotNumber = 5;
        quoted->MountPoint = DirectoryPath (L"/mnt/tab\there");

        // All four lines arrive as one string message, each ending in a newline.
        Interface.ListMountedVolumes ({ spaced, bare, unmountedFilesystem, quoted });
        EXPECT_EQ (std::vector<std::string> ({ "string: 2: '/home/u/it''s mine' /dev/loop3 '/mnt/my volume'\n"
            "11: /home/u/a - /mnt/a\n"
            "1: /home/u/b /dev/loop4 -\n"
            "5: '/home/u/it''s' - '/mnt/tab\there'\n" }), Interface.Shown);

        // An empty list is an answer, not an error.
        Interface.Shown.clear();
        Interface.ListMountedVolumes (VolumeInfoList());
        EXPECT_EQ (std::vector<std::string> ({ "info: No volumes mounted." }), Interface.Shown);
    }

    TEST_F (DismountVolumesTest, PropertiesFollowTypeProtectionModeVersionAndDevice)
    {
        SharedPtr<VolumeInfo> volume = Volume ("/home/u/my vol", 1);
        volume->VirtualDevice = DevicePath (L"/dev/loop0");
        volume->MountPoint = DirectoryPath (L"/mnt/v");
        // 1572864 is 1.5 × 1048576 bytes, shown as "1.5 MB".
        volume->Size = 1572864;
        volume->Type = VolumeType::Normal;
        // Together with Type Normal, this is shown as "Type: Outer", "Read-Only: No" and "Hidden
        // Volume Protected: Yes".
        volume->Protection = VolumeProtection::HiddenVolumeReadOnly;
        volume->EncryptionAlgorithmName = L"Kuznyechik";
        // 32 bytes are shown as 256 bits. With the XTS mode, a secondary key of the same size is
        // listed as well.
        volume->EncryptionAlgorithmKeySize = 32;
        volume->EncryptionAlgorithmBlockSize = 16;
        // When the minimum equals the block size, one figure is shown: 16 bytes give "128 bits".
        // The "block sizes" case lowers the minimum to 8 and gets "128/64 bits".
        volume->EncryptionAlgorithmMinBlockSize = 16;
        volume->EncryptionModeName = L"XTS";
        volume->Pkcs5PrfName = L"HMAC-Whirlpool";
        // 0x600 gives format version 2 with an embedded backup header, and the "first format" case
        // with 0x5FF gives version 1 and "No".
        volume->MinRequiredProgramVersion = 0x600;
        // 1025 bytes are shown as "1 KB", and 0 as "0 B".
        volume->TotalDataRead = 1025;
        volume->TotalDataWritten = 0;

        Interface.DisplayVolumeProperties ({ volume });
        EXPECT_EQ (std::vector<std::string> ({ "string: Slot: 1\nVolume: '/home/u/my vol'\nVirtual Device: /dev/loop0\nMount Directory: /mnt/v\n"
            "Size: 1.5 MB\nType: Outer\nRead-Only: No\nHidden Volume Protected: Yes\nEncryption Algorithm: Kuznyechik\n"
            "Primary Key Size: 256 bits\nSecondary Key Size (XTS Mode): 256 bits\nBlock Size: 128 bits\nMode of Operation: XTS\n"
            "PKCS-5 PRF: HMAC-Whirlpool\nVolume Format Version: 2\nEmbedded Backup Header: Yes\n"
            "Data Read since Mount: 1 KB\nData Written since Mount: 0 B\n\n" }), Interface.Shown);

        // Each case changes a copy of the base volume and names a text that must appear and, when
        // not empty, a text that must not.
        struct Case
        {
            const char* Name;
            // Captureless lambdas convert to this plain function pointer.
            void (*Change) (VolumeInfo&);
            std::string Present;
            std::string Absent;
        } const cases[] = {
            { "hidden", [] (VolumeInfo& v) { v.Type = VolumeType::Hidden; }, "Type: Hidden\nRead-Only: No\nHidden Volume Protected: N/A\n", "" },
            { "triggered", [] (VolumeInfo& v) { v.HiddenVolumeProtectionTriggered = true; }, "Read-Only: Yes (hidden volume protection refused a write; writes are refused until dismount)\n"
                "Hidden Volume Protected: Yes (damage prevented!)\n", "" },
            { "read-only", [] (VolumeInfo& v) { v.Protection = VolumeProtection::ReadOnly; }, "Type: Normal\nRead-Only: Yes\nHidden Volume Protected: No\n", "" },
            { "other mode", [] (VolumeInfo& v) { v.EncryptionModeName = L"LRW"; }, "Primary Key Size: 256 bits\nBlock Size: 128 bits\n", "Secondary" },
            { "block sizes", [] (VolumeInfo& v) { v.EncryptionAlgorithmMinBlockSize = 8; }, "Block Size: 128/64 bits\n", "" },
            { "first format", [] (VolumeInfo& v) { v.MinRequiredProgramVersion = 0x5FF; }, "Volume Format Version: 1\nEmbedded Backup Header: No\n", "" },
            { "mapper", [] (VolumeInfo& v) { v.VirtualDevice = DevicePath (L"/dev/mapper/varnholde1"); }, "Embedded Backup Header: Yes\n\n", "Data Read" },
            { "no device", [] (VolumeInfo& v) { v.VirtualDevice = DevicePath (L""); }, "Virtual Device: \n", "" },
        };
        for (const Case& c : cases)
        {
            // Each case works on a copy, so the changes never add up across cases.
            SharedPtr<VolumeInfo> changed (new VolumeInfo (*volume));
            c.Change (*changed);
            Interface.Shown.clear();
            Interface.DisplayVolumeProperties ({ changed });
            // An ASSERT inside the loop ends the whole test at the first case that shows anything
            // other than one message.
            ASSERT_EQ (1u, Interface.Shown.size()) << c.Name;
            EXPECT_NE (std::string::npos, Interface.Shown[0].find (c.Present)) << c.Name << ": " << Interface.Shown[0];
            if (!c.Absent.empty())
            {
                EXPECT_EQ (std::string::npos, Interface.Shown[0].find (c.Absent)) << c.Name << ": " << Interface.Shown[0];
            }
        }

        // Unlike ListMountedVolumes, an empty list here is an error and throws ErrorMessage.
        EXPECT_THROW (Interface.DisplayVolumeProperties (VolumeInfoList()), ErrorMessage);
    }
}
