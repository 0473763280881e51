// A keyfile imported onto a SoftHSM2 token with the built program opens
// the volume it was made for, named by its token path.

#include <fstream>
#include <string>
#include <vector>

#include "tests/main/MountCommandFixture.h"
#include "tests/support/SoftHsmFixture.h"
#include "volume/Keyfile.h"

namespace Varnholde
{
    namespace
    {
        const std::string TokenPin = "pin of the key card";

        class TokenKeyfileMountTest : public MountCommandTest { };
    }

    TEST_F (TokenKeyfileMountTest, ImportedKeyfileMountsTheVolume)
    {
        // A volume whose password is the fixture's with the keyfile applied.
        const std::string keyfile = Volumes / "card.key";
        std::ofstream (keyfile, std::ios::binary) << std::string ("key card bytes\0\x7f", 16);
        SharedPtr<KeyfileList> keyfiles (new KeyfileList);
        keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (StringConverter::ToWide (keyfile)))));
        const SharedPtr<VolumePassword> applied = Keyfile::ApplyListToPassword (keyfiles, PasswordOf (Password));
        TestVolumeSpec volumeSpec = NormalVolume();
        volumeSpec.Password.assign (reinterpret_cast<const char*> (applied->GetData()), applied->Size());
        const std::string volume = CreateProgramVolume ("volume.img", volumeSpec);

        // Made once the volume is, whose making expects nothing in TMPDIR.
        SoftHsmFixture tokens;
        const unsigned long slot = tokens.InitializeToken ("Key Card", TokenPin);
        const std::string library = "--token-lib=" + std::string (SoftHsmFixture::ModulePath);

        // The menu lists the uninitialised token too: the one wanted is picked by its number.
        const ProgramRun menu = Run ({ library, "--import-token-keyfiles" });
        const size_t line = menu.Output.find ("] Slot " + std::to_string (slot) + "  Key Card\n");
        ASSERT_NE (std::string::npos, line) << menu.Output;
        const size_t open = menu.Output.rfind ('[', line);
        const std::string number = menu.Output.substr (open + 1, line - open - 1);

        const ProgramRun import = Run ({ library, "--import-token-keyfiles" }, number + "\n" + keyfile + "\n\n" + TokenPin + "\n");
        ASSERT_EQ (0, import.ExitCode) << import.ErrorOutput;

        const std::string tokenKeyfile = "token://slot/" + std::to_string (slot) + "/file/card.key";
        const ProgramRun mount = Run ({ library, "-p", Password, "-k", tokenKeyfile, "--protect-hidden=no", volume }, "\n" + TokenPin + "\n");
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        EXPECT_TRUE (Listed (volume));
    }
}
