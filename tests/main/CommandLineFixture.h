#ifndef VARNHOLDE_TESTS_MAIN_COMMANDLINEFIXTURE_H
#define VARNHOLDE_TESTS_MAIN_COMMANDLINEFIXTURE_H

#include <climits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/cmdline.h>
#include <wx/msgout.h>

#include "core/Core.h"
#include "core/CoreLinux.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/texts/LanguageStrings.h"
#include "main/interface/UserInterface.h"
#include "main/texts/UserInterfaceException.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    // The working directory, against which relative paths are made absolute.
    inline std::wstring CurrentDirectory ()
    {
        char directory[PATH_MAX];
        if (!getcwd (directory, sizeof (directory)))
            return std::wstring();
        return wxString (directory).ToStdWstring();
    }

    // What the command-line parser prints (its usage and its own errors).
    class RecordingMessageOutput : public wxMessageOutput
    {
    public:
        void Output (const wxString& text) override { Text += text; }

        wxString Text;
    };

    // A core whose mounted volumes are the test's.
    class MountedVolumesCore : public CoreLinux
    {
    public:
        VolumeInfoList GetMountedVolumes (const VolumePath& = VolumePath()) const override { return Volumes; }
        std::set<VolumeSlotNumber> GetClaimedSlotNumbers () const override { return std::set<VolumeSlotNumber>(); }

        VolumeInfoList Volumes;
    };

    // Reads argument lists as the program's start-up does, with the
    // parser's output recorded and the global core replaced by one whose
    // mounted volumes the test sets.
    class CommandLineFixture : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite () { Messages.Load(); }

        void SetUp () override
        {
            PreviousOutput = wxMessageOutput::Set (&ParserOutput);
            StubCore = new MountedVolumesCore;
            PreviousCore.reset (Core.release());
            Core.reset (StubCore);
        }

        void TearDown () override
        {
            Core.reset (PreviousCore.release());
            wxMessageOutput::Set (PreviousOutput);
        }

        // A parser over the arguments after the program name.
        static std::unique_ptr<wxCmdLineParser> ParserOf (const std::vector<std::string>& arguments)
        {
            std::vector<std::string> argumentStore (1, "varnholde");
            argumentStore.insert (argumentStore.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (std::string& argument : argumentStore)
                argv.push_back (&argument[0]);
            argv.push_back (nullptr);

            return std::unique_ptr<wxCmdLineParser> (new wxCmdLineParser (static_cast<int> (argumentStore.size()), argv.data()));
        }

        // The arguments after the program name.
        std::unique_ptr<CommandLineInterface> Parse (const std::vector<std::string>& arguments)
        {
            return UserInterface::ReadCommandLine (*ParserOf (arguments), UserInterfaceType::Text);
        }

        // The user's text of the ErrorMessage that parsing throws; "" after a failure.
        std::wstring RejectionOf (const std::vector<std::string>& arguments)
        {
            try
            {
                Parse (arguments);
                ADD_FAILURE() << "accepted";
            }
            catch (const ErrorMessage& e)
            {
                return e.MessageText.ToStdWstring();
            }
            return std::wstring();
        }

        SharedPtr<VolumeInfo> AddMountedVolume (const std::wstring& path, const std::wstring& mountPoint, VolumeSlotNumber slot)
        {
            SharedPtr<VolumeInfo> volume (new VolumeInfo);
            volume->Path = VolumePath (path);
            volume->MountPoint = DirectoryPath (mountPoint);
            volume->SlotNumber = slot;
            StubCore->Volumes.push_back (volume);
            return volume;
        }

        RecordingMessageOutput ParserOutput;
        MountedVolumesCore* StubCore = nullptr;

    private:
        wxMessageOutput* PreviousOutput = nullptr;
        std::unique_ptr<CoreBase> PreviousCore;
    };
}

#endif
