#ifndef VARNHOLDE_TESTS_SUPPORT_PRIVATEMOUNTNAMESPACE_H
#define VARNHOLDE_TESTS_SUPPORT_PRIVATEMOUNTNAMESPACE_H

namespace Varnholde
{
    // Moves the test process into a mount namespace of its own whose mounts
    // propagate nowhere: what it and the programs it starts (through sudo
    // too) mount or unmount from here on, nobody else on the machine sees,
    // and it sees nothing that others mount from now on. For the rest of
    // the process: each test of a suite runs in a process of its own.
    void EnterPrivateMountNamespace ();
}

#endif
