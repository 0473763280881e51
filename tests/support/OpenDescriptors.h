#ifndef VARNHOLDE_TESTS_SUPPORT_OPENDESCRIPTORS_H
#define VARNHOLDE_TESTS_SUPPORT_OPENDESCRIPTORS_H

#include <set>
#include <string>

namespace Varnholde
{
    // The descriptors this process has open, from /proc/self/fd (the one
    // used to list them is left out). Comparing two snapshots shows a leak.
    std::set<int> GetOpenDescriptors ();

    // What a descriptor refers to: a path, or "pipe:[inode]" and the like.
    std::string GetDescriptorTarget (int descriptor);
}

#endif
