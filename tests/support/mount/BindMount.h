#ifndef VARNHOLDE_TESTS_SUPPORT_MOUNT_BINDMOUNT_H
#define VARNHOLDE_TESTS_SUPPORT_MOUNT_BINDMOUNT_H

#include <string>

namespace Varnholde
{
    // A directory shown once more at another directory (a bind mount of the
    // directory alone, without what is mounted below it), read-only when
    // asked: a read-only filesystem under a file, or a view of what lies
    // beneath the mounts in a directory. Detached when the object goes,
    // also while something in it is still in use.
    class BindMount
    {
    public:
        BindMount (const std::string& source, const std::string& target, bool readOnly);
        BindMount (const BindMount&) = delete;
        BindMount& operator= (const BindMount&) = delete;
        ~BindMount ();

    private:
        std::string Target;
    };
}

#endif
