#include "tests/support/TestUser.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Buffer.h"
#include "platform/Process.h"

namespace Varnholde
{
    TestUser::TestUser (const std::string& password) : Name ("vhsvc" + std::to_string (getpid()))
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
            ADD_FAILURE() << "userdel " << Name << ": " << e.what();
        }
    }
}
