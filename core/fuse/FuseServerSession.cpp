// Parses the FUSE command line, creates the FUSE object with FuseServerOperations and mounts it.
// It then moves to the background, leaves the mount namespace and runs the multithreaded loop
// until the directory is unmounted. Each stage that fails ends with its own exit status, and what
// was set up is undone in reverse order.
#define FUSE_USE_VERSION 314
#include <fuse.h>
#include <fuse_lowlevel.h>

#include "core/fuse/FuseServer.h"

#include <cstdlib>
#include <memory>

#include "core/fuse/EmptyMountNamespace.h"
#include "core/fuse/FuseServerOperations.h"
#include "core/fuse/MountDirectoryRemoval.h"

namespace Varnholde
{
    namespace
    {
        // The FUSE main loop on the parsed command line: mounted, in the
        // background, out of the namespace that mounted it; the result is
        // the process's exit status.
        int RunSession (fuse_args& arguments, const fuse_cmdline_opts& options)
        {
            // No private data is passed; the handlers use FuseServer's statics.
            fuse* const server = fuse_new (&arguments, &FuseServerOperations::Get(), sizeof (fuse_operations), nullptr);
            if (!server)
                return 3;

            // The result is set ahead of each stage: 3 if creation fails, 4 if mounting fails, 5
            // if loop setup fails, 8 if the loop fails, 0 after a clean loop.
            int result = 4;
            if (fuse_mount (server, options.mountpoint) == 0)
            {
                fuse_session* const session = fuse_get_session (server);
                fuse_loop_config* const loop = fuse_loop_cfg_create();
                // Declared outside the inner block, so it is destroyed only after fuse_unmount, at
                // the end of this branch.
                std::unique_ptr<MountDirectoryRemoval> removal;
                result = 5;
                // init runs on the kernel's first request inside the loop, after these handlers
                // are in place, and sets SIGINT and SIGTERM to be ignored.
                if (loop && fuse_daemonize (options.foreground) == 0 && fuse_set_signal_handlers (session) == 0)
                {
                    removal.reset (new MountDirectoryRemoval (options.mountpoint));

                    // Alone in the process still: a namespace is left by
                    // every thread or none.
                    EmptyMountNamespace::Enter();

                    // The thread settings come from the parsed command line.
                    fuse_loop_cfg_set_clone_fd (loop, options.clone_fd);
                    fuse_loop_cfg_set_idle_threads (loop, options.max_idle_threads);
                    fuse_loop_cfg_set_max_threads (loop, options.max_threads);
                    result = fuse_loop_mt (server, loop) == 0 ? 0 : 8;
                    fuse_remove_signal_handlers (session);
                }
                fuse_loop_cfg_destroy (loop);
                // Unmounted even when the loop never ran.
                fuse_unmount (server);
            }
            fuse_destroy (server);
            return result;
        }
    }

    int FuseServer::Serve (int argc, char* argv[])
    {
        fuse_args arguments = FUSE_ARGS_INIT (argc, argv);
        fuse_cmdline_opts options {};

        int result = 2;
        // A command line that fails to parse or names no mount point ends with status 2.
        if (fuse_parse_cmdline (&arguments, &options) == 0 && options.mountpoint)
            result = RunSession (arguments, options);

        // The mount point was allocated by fuse_parse_cmdline; freeing a null pointer does
        // nothing.
        free (options.mountpoint);
        fuse_opt_free_args (&arguments);
        return result;
    }
}
