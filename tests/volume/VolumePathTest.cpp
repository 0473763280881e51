/*
 * Checks that VolumePath reports a device only for a device node. A regular file, a directory, a
 * FIFO, a missing path and a path whose text cannot be a file name must all give false rather than
 * throw. It also checks that a VolumePath converts to a FilesystemPath with unchanged text.
 */
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/TemporaryDirectory.h"
#include "volume/VolumePath.h"

namespace Varnholde
{
    TEST (VolumePathTest, DeviceOrNotAndNeverAnError)
    {
        TemporaryDirectory directory;
        std::ofstream (directory / "container") << "x";
        // A FIFO is a special file but not a device, so this case separates the two.
        mkfifo ((directory / "fifo").c_str(), 0600);

        const struct
        {
            std::wstring Path;
            bool IsDevice;
        } cases[] = {
            { FilesystemPath (directory / "container"), false },
            { FilesystemPath (directory.GetPath()), false },
            { FilesystemPath (directory / "fifo"), false },
            { FilesystemPath (directory / "missing"), false },
            { std::wstring (1, static_cast<wchar_t> (0x110000)), false },
            { L"/dev/null", true },
        };

        // The case index goes into the failure message, so a failing row can be found.
        for (size_t i = 0; i < sizeof (cases) / sizeof (cases[0]); ++i)
            EXPECT_EQ (cases[i].IsDevice, VolumePath (cases[i].Path).IsDevice()) << "case " << i;
    }

    TEST (VolumePathTest, BecomesAFilesystemPathWithTheSameText)
    {
        const std::wstring text = L"/home/\u00e9l\u00e8ve/volume.img";
        FilesystemPath path = VolumePath (text);
        EXPECT_EQ (text, std::wstring (path));
        // A default VolumePath converts to an empty FilesystemPath.
        EXPECT_EQ (std::wstring(), std::wstring (FilesystemPath (VolumePath())));
    }
}
