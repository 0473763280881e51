#ifndef VARNHOLDE_TESTS_SUPPORT_LOOPNODEACCESS_H
#define VARNHOLDE_TESTS_SUPPORT_LOOPNODEACCESS_H

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace Varnholde
{
    // Which of the machine's loop device nodes a user who is not root could
    // open: judged by each node's owner, group, mode and access list, and
    // by an attempt to open it with the user's identity (on a thread whose
    // filesystem identity is the user's alone). The object looks again and
    // again until Stop, so that a node given to the user for a moment is
    // seen too.
    //     LoopNodeAccess watch (user.Id, user.GroupId);
    //     ... run what must never give the user a node ...
    //     EXPECT_EQ (std::set<std::string>(), watch.Stop());
    class LoopNodeAccess
    {
    public:
        LoopNodeAccess (uid_t user, gid_t group);
        LoopNodeAccess (const LoopNodeAccess&) = delete;
        LoopNodeAccess& operator= (const LoopNodeAccess&) = delete;
        ~LoopNodeAccess ();

        // Ends the watch: each node the user could open at some moment,
        // as "<node>: <why>" (owner, group, others, access list, opened).
        std::set<std::string> Stop ();

        // One look now.
        static std::set<std::string> FindOpenTo (uid_t user, gid_t group);

    private:
        void Watch ();

        const uid_t User;
        const gid_t Group;
        std::atomic<bool> Stopping;
        std::mutex FoundMutex;
        std::set<std::string> Found;
        std::thread Watcher;
    };
}

#endif
