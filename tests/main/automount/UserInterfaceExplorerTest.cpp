// The file-manager window on a mount directory, with the file manager
// played by a recording stand-in.

#include <gtest/gtest.h>

#include "main/terminal/TextUserInterface.h"
#include "tests/support/RecordingProgram.h"

using namespace Varnholde;

TEST (UserInterfaceExplorerTest, FileManagerGetsTheDirectoryAsOneArgument)
{
    RecordingProgram fileManager ("nautilus");
    TextUserInterface userInterface;

    userInterface.OpenExplorerWindow (DirectoryPath (L""));
    userInterface.OpenExplorerWindow (DirectoryPath (L"/mnt/a b"));

    EXPECT_EQ ((RecordingProgram::CallList { { "--no-default-window", "--no-desktop", "--", "/mnt/a b" } }), fileManager.GetCalls());
}
