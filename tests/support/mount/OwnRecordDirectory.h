#ifndef VARNHOLDE_TESTS_SUPPORT_MOUNT_OWNRECORDDIRECTORY_H
#define VARNHOLDE_TESTS_SUPPORT_MOUNT_OWNRECORDDIRECTORY_H

namespace Varnholde
{
    // An empty record directory of the core in the calling process's mount
    // namespace, which must be one of the test's own: what the program
    // lists, and dismounts as all volumes, is then what the test mounted
    // there, and what crashes of other work on the machine left stays out
    // of its reach. The machine's directory stays as it is.
    void UseOwnRecordDirectory ();
}

#endif
