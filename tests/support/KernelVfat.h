#ifndef VARNHOLDE_TESTS_SUPPORT_KERNELVFAT_H
#define VARNHOLDE_TESTS_SUPPORT_KERNELVFAT_H

namespace Varnholde
{
    // Whether mount(8) can mount FAT on this machine: vfat registered, built
    // into the running kernel or one of its modules. What the tests expect of
    // the creation dialogue's filesystem menu depends on it.
    bool KernelOffersVfat ();
}

#endif
