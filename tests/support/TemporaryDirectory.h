#ifndef VARNHOLDE_TESTS_SUPPORT_TEMPORARYDIRECTORY_H
#define VARNHOLDE_TESTS_SUPPORT_TEMPORARYDIRECTORY_H

#include <string>

namespace Varnholde
{
    // A new, empty directory under $TMPDIR (which CTest points into the build
    // tree), removed with everything in it when the object goes, also after
    // a failed test. Symbolic links inside are removed, never followed.
    class TemporaryDirectory
    {
    public:
        TemporaryDirectory ();
        TemporaryDirectory (const TemporaryDirectory&) = delete;
        TemporaryDirectory& operator= (const TemporaryDirectory&) = delete;
        ~TemporaryDirectory ();

        // The directory's absolute path, without a trailing "/".
        const std::string& GetPath () const { return Path; }
        // GetPath() + "/" + name.
        std::string operator/ (const std::string& name) const { return Path + "/" + name; }

    private:
        std::string Path;
    };

    // Whether anything stands at the path, a dangling symbolic link too.
    bool PathExists (const std::string& path);
}

#endif
