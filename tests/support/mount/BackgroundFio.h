#ifndef VARNHOLDE_TESTS_SUPPORT_MOUNT_BACKGROUNDFIO_H
#define VARNHOLDE_TESTS_SUPPORT_MOUNT_BACKGROUNDFIO_H

#include <sys/types.h>

#include <string>

namespace Varnholde
{
    // fio writing files of its own in a directory, in a child process of
    // the test, while the test does something to the volume beneath: two
    // jobs of sequential 64 KiB writes, past the page cache, each of the
    // size given, until they are written or their writes fail. The child is
    // killed and reaped when the object goes, if it still runs.
    class BackgroundFio
    {
    public:
        BackgroundFio (const std::string& directory, const std::string& sizePerJob);
        BackgroundFio (const BackgroundFio&) = delete;
        BackgroundFio& operator= (const BackgroundFio&) = delete;
        ~BackgroundFio ();

        // Waits at most the time given for fio's first bytes to reach the
        // file of each of its jobs; false when they did not.
        bool WaitUntilWriting (int timeoutMilliseconds) const;
        // Waits for fio to end: its wait status, or -1 when it has not ended
        // in the time given (it is left running).
        int Wait (int timeoutMilliseconds);

    private:
        // Each job writes a file of its own.
        static const int JobCount = 2;

        const std::string Directory;
        pid_t Child;
    };
}

#endif
