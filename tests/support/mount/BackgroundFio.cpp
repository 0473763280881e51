/*
 * Starts fio as a child process with its standard streams on /dev/null and keeps its pid.
 * WaitUntilWriting watches the job files fill, Wait polls for the child's end, and the destructor
 * kills and reaps a child not yet reaped. Child is -1 once reaped, so neither Wait nor the
 * destructor touches a pid that may since belong to another process.
 */
#include "tests/support/mount/BackgroundFio.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace Varnholde
{
    BackgroundFio::BackgroundFio (const std::string& directory, const std::string& sizePerJob) : Directory (directory), Child (-1)
    {
        std::vector<std::string> arguments { "fio", "--name=background", "--directory=" + directory, "--rw=write", "--bs=64k",
            "--size=" + sizePerJob, "--numjobs=" + std::to_string (JobCount), "--ioengine=psync", "--direct=1", "--fallocate=none", "--output=/dev/null" };
        // posix_spawnp takes mutable char pointers, so argv points into the strings of arguments,
        // which must outlive the spawn call; the list ends with a null pointer.
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back (&argument[0]);
        argv.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // posix_spawnp returns its error number instead of setting errno, so that number goes
        // straight into the system_error.
        const int error = posix_spawnp (&Child, "fio", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        if (error != 0)
            throw std::system_error (error, std::generic_category(), "fio");
    }

    BackgroundFio::~BackgroundFio ()
    {
        if (Child == -1)
            return;

        kill (Child, SIGKILL);
        int status;
        waitpid (Child, &status, 0);
    }

    bool BackgroundFio::WaitUntilWriting (int timeoutMilliseconds) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMilliseconds);
        // The do-while checks at least once, even with a timeout of zero.
        do
        {
            // Every job's file, which is empty until the job writes it (fio
            // allocates none ahead): a job that opened its file only after
            // its filesystem had gone would leave it in the bare directory.
            std::error_code error;
            int writing = 0;
            // With the error_code overloads, a missing directory or an entry that vanishes
            // meanwhile counts nothing instead of throwing.
            for (const auto& entry : std::filesystem::directory_iterator (Directory, error))
            {
                if (entry.is_regular_file (error) && entry.file_size (error) > 0)
                    ++writing;
            }
            if (writing >= JobCount)
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    int BackgroundFio::Wait (int timeoutMilliseconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMilliseconds);
        while (Child != -1)
        {
            int status;
            // With WNOHANG, waitpid returns 0 while fio still runs; -1 means there is no such
            // child, and Child is then left as it is.
            const pid_t ended = waitpid (Child, &status, WNOHANG);
            if (ended == Child)
            {
                Child = -1;
                return status;
            }
            if (ended == -1 || std::chrono::steady_clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        return -1;
    }
}
