// A hidden volume made by the built program over an outer volume that
// holds files: the outer volume's bytes stay as they were unless the user
// agreed to overwrite them, or its filesystem showed the end free.

#include <fstream>

#include "tests/core/creator/CreatedVolume.h"
#include "tests/main/create/CreateVolumeFixture.h"
#include "tests/support/TerminalSession.h"
#include "tests/volume/VolumeHost.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/Pkcs5Kdf.h"

namespace Varnholde
{
    namespace
    {
        const std::string HiddenPassword = "hidden password";

        class CreateHiddenVolumeTest : public CreateVolumeTest
        {
        protected:
            // An ext4 outer volume of 48 MiB made by the program, holding
            // one file of the size given.
            std::string CreateOuterVolume (const std::string& name, size_t fileSize)
            {
                const std::string path = Volumes / name;
                const ProgramRun created = CreateScripted (path, { "--size=48M", "--filesystem=ext4" });
                EXPECT_EQ (0, created.ExitCode) << created.ErrorOutput;

                const SharedPtr<VolumeInfo> mounted = Mount (path, Password);
                std::ofstream file (Narrow (mounted->MountPoint) + "/file", std::ios::binary);
                file.write (reinterpret_cast<const char*> (FileContent (fileSize).data()), static_cast<std::streamsize> (fileSize));
                file.close();
                EXPECT_TRUE (file.good()) << "the file does not fit";
                Dismount (mounted);
                return path;
            }

            // The file of the outer volume as it reads now.
            Bytes ReadOuterFile (const std::string& path)
            {
                const SharedPtr<VolumeInfo> mounted = Mount (path, Password);
                const Bytes content = ReadWholeFile (Narrow (mounted->MountPoint) + "/file");
                Dismount (mounted);
                return content;
            }

            static Bytes FileContent (size_t size)
            {
                SeededRandom random (4811);
                return random.Bytes (size);
            }

            // "--non-interactive -c" of a hidden volume without filesystem, then extra.
            ProgramRun CreateHidden (const std::string& path, const std::string& size, const std::vector<std::string>& extra)
            {
                std::vector<std::string> arguments { "--non-interactive", "-c", path, "--volume-type=hidden", "--size=" + size,
                    "--filesystem=none", "--encryption=GOST 28147-89", "--hash=GOST R 34.11-2012", "-p", HiddenPassword,
                    "--random-source=" + RandomSource };
                arguments.insert (arguments.end(), extra.begin(), extra.end());
                return Run (arguments);
            }

            std::string Overwritten (const std::string& path) const
            {
                return "The hidden volume is written over the last 16.0 MB (16777216 bytes) of the outer volume \"" + path + "\", and nothing "
                    "shows that the outer volume's files leave that part free: whatever they hold there is overwritten.";
            }
        };
    }

    // A script is refused before anything is written, unless --force is
    // given: also with the outer volume's password, whose filesystem shows
    // its end taken by the file.
    TEST_F (CreateHiddenVolumeTest, AScriptNeverOverwritesTheOuterVolumesFilesUnlessForced)
    {
        const size_t fileSize = 40 * 1000 * 1000;
        const std::string outer = CreateOuterVolume ("outer.vrn", fileSize);
        const Bytes host = ReadWholeFile (outer);

        const struct
        {
            const char* Name;
            std::vector<std::string> Extra;
            std::string ErrorOutput;
        } refusals[] = {
            { "nothing shown free", {}, "Error: " + Overwritten (outer) + " Give --force to create the hidden volume all the same, or the outer "
                "volume's password with --protection-password to have its free space checked.\n" },
            { "the end shown taken", { "--protection-password=" + Password }, "Error: Not enough free space: the volume needs 16.0 MB, and " },
        };
        for (const auto& refusal : refusals)
        {
            const ProgramRun run = CreateHidden (outer, "16M", refusal.Extra);
            EXPECT_EQ (1, run.ExitCode) << refusal.Name;
            EXPECT_EQ (0u, run.ErrorOutput.find (refusal.ErrorOutput)) << refusal.Name << ": " << run.ErrorOutput;
            EXPECT_TRUE (ReadWholeFile (outer) == host) << refusal.Name;
        }
        EXPECT_TRUE (ReadOuterFile (outer) == FileContent (fileSize));

        const ProgramRun forced = CreateHidden (outer, "16M", { "--force" });
        EXPECT_EQ (0, forced.ExitCode) << forced.ErrorOutput;
        EXPECT_EQ ("Warning: " + Overwritten (outer) + "\n", forced.ErrorOutput);
        EXPECT_EQ (VolumeType::Hidden, OpenCreatedVolume (outer, HiddenPassword)->GetType());
    }

    // A first-generation outer volume keeps data in the second 64 KiB of its
    // host, where the hidden volume's header goes, and up to the host's end:
    // once its password shows that, nothing is written, --force or not.
    TEST_F (CreateHiddenVolumeTest, AFirstGenerationOuterVolumeIsNeverWrittenOver)
    {
        const std::string outer = Volumes / "first-generation.vrn";
        {
            const VolumeHost host (outer, 48 << 20);
            HeaderFields fields;
            fields.Version = 3;
            fields.MinProgramVersion = 0x0500;
            fields.DataKey = SeededRandom (5302).Bytes (64);
            host.WriteHeader (0, fields, 512, Password, Pkcs5HmacStribog(), GOST(), SeededRandom (5303).Bytes (64));
        }
        ASSERT_EQ (512u, OpenCreatedVolume (outer, Password)->GetDataOffset());
        const Bytes host = ReadWholeFile (outer);

        const ProgramRun run = CreateHidden (outer, "4M", { "--protection-password=" + Password, "--force" });
        EXPECT_EQ (1, run.ExitCode);
        EXPECT_EQ ("Error: The outer volume \"" + outer + "\" is of the first generation: its data lies where a hidden volume's headers "
            "are written, so no hidden volume can be made in it.\n", run.ErrorOutput);
        EXPECT_TRUE (ReadWholeFile (outer) == host);
    }

    // With the outer volume's password a hidden volume that fits the free
    // end is made without a question, and the outer volume's file and
    // filesystem stay whole.
    TEST_F (CreateHiddenVolumeTest, TheOuterVolumesPasswordLetsAHiddenVolumeTakeTheFreeEnd)
    {
        const size_t fileSize = 1000 * 1000;
        const std::string outer = CreateOuterVolume ("outer.vrn", fileSize);

        const ProgramRun run = CreateHidden (outer, "4M", { "--protection-password=" + Password });
        EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;
        EXPECT_EQ ("", run.ErrorOutput);
        EXPECT_EQ (VolumeType::Hidden, OpenCreatedVolume (outer, HiddenPassword)->GetType());
        EXPECT_TRUE (ReadOuterFile (outer) == FileContent (fileSize));
        ExpectCleanFilesystem (outer);
    }

    // At a terminal the outer volume's password is asked for: without it
    // the overwrite is told and asked, and the default keeps the outer
    // volume; with it the free end is offered and nothing is asked.
    TEST_F (CreateHiddenVolumeTest, AtATerminalTheOverwriteIsAskedOrTheFreeEndOffered)
    {
        const size_t fileSize = 1000 * 1000;
        const std::string outer = CreateOuterVolume ("outer.vrn", fileSize);
        const Bytes host = ReadWholeFile (outer);
        const std::vector<std::string> command { ProgramPath(), "-c", outer, "--volume-type=hidden", "--filesystem=none",
            "--encryption=GOST 28147-89", "--hash=GOST R 34.11-2012", "-p", HiddenPassword, "-k", "", "--random-source=" + RandomSource };
        const std::string passwordQuestion = "Enter password for the outer volume, to find the free space at its end \\(empty: skip\\): ";
        {
            TerminalSession terminal;
            terminal.Start (command);
            ASSERT_TRUE (terminal.WaitForScreen (passwordQuestion)) << terminal.Screen();
            terminal.SendLine ("");
            ASSERT_TRUE (terminal.WaitForScreen ("Enter hidden volume size \\(sizeK/size\\[M\\]/sizeG/sizeT\\): ")) << terminal.Screen();
            terminal.SendLine ("16M");
            ASSERT_TRUE (terminal.WaitForScreen ("Warning: The hidden volume is written over the last 16\\.0 MB \\(16777216 bytes\\) of the outer "
                "volume .*Create the hidden volume over it\\? \\(y=Yes/n=No\\) \\[No\\]: ")) << terminal.Screen();
            terminal.SendLine ("");
            EXPECT_EQ (1, terminal.WaitForExit()) << terminal.Screen();
            EXPECT_TRUE (ReadWholeFile (outer) == host);
        }

        {
            TerminalSession terminal;
            terminal.Start (command);
            ASSERT_TRUE (terminal.WaitForScreen (passwordQuestion)) << terminal.Screen();
            terminal.SendLine ("wrong password");
            ASSERT_TRUE (terminal.WaitForScreen ("Incorrect password or not a Varnholde volume\\..*" + passwordQuestion)) << terminal.Screen();
            terminal.SendLine (Password);
            ASSERT_TRUE (terminal.WaitForScreen ("The outer volume's filesystem leaves .* free at its end: a hidden volume of up to that size "
                "overwrites none of its files\\.")) << terminal.Screen();
            ASSERT_TRUE (terminal.WaitForScreen ("Enter hidden volume size \\(sizeK/size\\[M\\]/sizeG/sizeT\\): ")) << terminal.Screen();
            terminal.SendLine ("16M");
            ASSERT_TRUE (terminal.WaitForScreen ("Error: Not enough free space: the volume needs 16\\.0 MB, and .*sizeG/sizeT\\): "))
                << terminal.Screen();
            terminal.SendLine ("4M");
            EXPECT_EQ (0, terminal.WaitForExit (std::chrono::seconds (60))) << terminal.Screen();
            EXPECT_EQ (std::string::npos, terminal.Screen().find ("Create the hidden volume over it")) << terminal.Screen();
        }
        EXPECT_EQ (VolumeType::Hidden, OpenCreatedVolume (outer, HiddenPassword)->GetType());
        EXPECT_TRUE (ReadOuterFile (outer) == FileContent (fileSize));
        ExpectCleanFilesystem (outer);
    }
}
