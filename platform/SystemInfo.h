#ifndef VARNHOLDE_PLATFORM_SYSTEMINFO_H
#define VARNHOLDE_PLATFORM_SYSTEMINFO_H

#include <vector>

namespace Varnholde
{
    // The version of the running Linux kernel.
    class SystemInfo
    {
    public:
        // The leading numbers of the kernel release, most significant first:
        // "3.10.0-1160.el7" gives 3, 10, 0 (a field counts up to its first
        // non-digit; the first field without a leading digit ends the list).
        static std::vector<int> GetVersion ();
        // Whether the running kernel is this version or newer; a missing third
        // number counts as 0, numbers after it do not count. ParameterIncorrect
        // when the release has fewer than two numbers.
        static bool IsVersionAtLeast (int versionNumber1, int versionNumber2, int versionNumber3);

    private:
        SystemInfo () = delete;
    };
}

#endif
