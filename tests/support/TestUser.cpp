/*
 * Adds a system user with useradd, sets its password through chpasswd's standard input and reads
 * its ids back with id; userdel removes it again.
 */
#include "tests/support/TestUser.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Buffer.h"
#include "platform/Process.h"

namespace Varnholde
{
    namespace
    {
        // Of this process, the first one and each later one apart.
        std::string MakeUserName ()
        {
            static int made = 0;
            const std::string name = "vhsvc" + std::to_string (getpid());
            // With pid 1234, the first call gives "vhsvc1234" and the second "vhsvc1234u2",
            // because made has already been incremented when the suffix is built.
            return made++ == 0 ? name : name + "u" + std::to_string (made);
        }
    }

    TestUser::TestUser (const std::string& password) : Name (MakeUserName())
    {
        Process::Execute ("useradd", { "--no-create-home", "--shell", "/bin/sh", "--", Name });

        const std::string line = Name + ":" + password + "\n";
        Buffer input (line.size());
        input.CopyFrom (ConstBufferPtr (reinterpret_cast<const byte*> (line.data()), line.size()));
        Process::Execute ("chpasswd", {}, -1, nullptr, &input);

        Id = std::stoul (Process::Execute ("id", { "-u", "--", Name }));
        GroupId = std::stoul (Process::Execute ("id", { "-g", "--", Name }));
    }

    TestUser::~TestUser ()
    {
        try
        {
            Process::Execute ("userdel", { "--", Name });
        }
        catch (const std::exception& e)
        {
            // A destructor must not throw, so a failed userdel is reported as a nonfatal test
            // failure instead.
            ADD_FAILURE() << "userdel " << Name << ": " << e.what();
        }
    }
}
