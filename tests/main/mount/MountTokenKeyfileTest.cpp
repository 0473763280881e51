// A volume whose keyfile lives on a security token (SoftHSM2) mounted with
// the built program: the PIN is asked for at the console, and a script,
// which may not be asked, fails instead.

#include <fstream>
#include <memory>
#include <vector>

#include "tests/main/MountCommandFixture.h"
#include "tests/support/SoftHsmFixture.h"
#include "token/SecurityToken.h"
#include "volume/Keyfile.h"

namespace Varnholde
{
    namespace
    {
        const std::string TokenPin = "token pin 1234";

        struct FixedPin : public GetPinFunctor
        {
            void operator() (std::string& pin) override { pin = TokenPin; }
        };

        struct NoWarnings : public SendExceptionFunctor
        {
            void operator() (const Exception& e) override { ADD_FAILURE() << "token warning: " << e.what(); }
        };

        class MountTokenKeyfileTest : public MountCommandTest
        {
        protected:
            // A keyfile of these bytes stored on a new token; its path for the program.
            static std::string StoreKeyfileOnToken (SoftHsmFixture& tokens, const std::vector<byte>& keyfileData)
            {
                const unsigned long slot = tokens.InitializeToken ("mount token", TokenPin);
                SecurityToken::InitLibrary (SoftHsmFixture::ModulePath, std::unique_ptr<GetPinFunctor> (new FixedPin),
                    std::unique_ptr<SendExceptionFunctor> (new NoWarnings));
                SecurityToken::CreateKeyfile (slot, keyfileData, "mount key");
                SecurityToken::CloseLibrary();
                return "token://slot/" + std::to_string (slot) + "/file/mount key";
            }

            // A volume whose password is the fixture's with the keyfile applied.
            std::string CreateVolumeWithKeyfile (const std::vector<byte>& keyfileData)
            {
                // Applied from a file of the same bytes, as from the token.
                const std::string keyfile = Volumes / "keyfile copy";
                std::ofstream (keyfile, std::ios::binary).write (reinterpret_cast<const char*> (keyfileData.data()), keyfileData.size());
                SharedPtr<KeyfileList> keyfiles (new KeyfileList);
                keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (StringConverter::ToWide (keyfile)))));
                const SharedPtr<VolumePassword> applied = Keyfile::ApplyListToPassword (keyfiles, PasswordOf (Password));

                TestVolumeSpec volumeSpec = NormalVolume();
                volumeSpec.Password.assign (reinterpret_cast<const char*> (applied->GetData()), applied->Size());
                return CreateProgramVolume ("volume.img", volumeSpec);
            }
        };
    }

    TEST_F (MountTokenKeyfileTest, TokenKeyfileMountsOnceThePinIsTypedAndNeverWithoutIt)
    {
        const std::vector<byte> keyfileData { 'k', 'e', 'y', 0, 1, 2, 3, 0xfe, 0xff };
        const std::string volume = CreateVolumeWithKeyfile (keyfileData);
        // Made once the volume is, whose making expects nothing in TMPDIR.
        SoftHsmFixture tokens;
        const std::string tokenKeyfile = StoreKeyfileOnToken (tokens, keyfileData);
        const std::vector<std::string> options { "--token-lib=" + std::string (SoftHsmFixture::ModulePath), "-p", Password, "-k", tokenKeyfile,
            "--protect-hidden=no" };

        std::vector<std::string> scripted { "--non-interactive" };
        scripted.insert (scripted.end(), options.begin(), options.end());
        scripted.push_back (volume);
        const ProgramRun refused = Run (scripted);
        EXPECT_EQ (1, refused.ExitCode);
        // The token by its label, and the way to give its PIN.
        EXPECT_EQ ("Error: The security token \"mount token\" needs its PIN, which is asked only at a terminal: run the command without"
            " --non-interactive to enter it.\n", refused.ErrorOutput);
        EXPECT_FALSE (Listed (volume));

        std::vector<std::string> interactive (options);
        interactive.push_back (volume);
        const ProgramRun mount = Run (interactive, "\n" + TokenPin + "\n");
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);
        // The directory the program chose is told.
        EXPECT_EQ ("Enter mount directory [default]: Enter password/PIN for token 'mount token': \nVolume \"" + volume + "\" has been mounted at "
            + Narrow (mounted->MountPoint) + " (slot " + std::to_string (mounted->SlotNumber) + ").\n", mount.Output);
    }
}
