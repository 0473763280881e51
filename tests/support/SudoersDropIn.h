#ifndef VARNHOLDE_TESTS_SUPPORT_SUDOERSDROPIN_H
#define VARNHOLDE_TESTS_SUPPORT_SUDOERSDROPIN_H

#include <string>

namespace Varnholde
{
    // One file of the test's own in /etc/sudoers.d, checked by visudo
    // before it counts and removed with the object.
    class SudoersDropIn
    {
    public:
        explicit SudoersDropIn (const std::string& content);
        SudoersDropIn (const SudoersDropIn&) = delete;
        SudoersDropIn& operator= (const SudoersDropIn&) = delete;
        ~SudoersDropIn ();

    private:
        static int Count;
        const std::string Path;
    };
}

#endif
