#ifndef VARNHOLDE_TESTS_MAIN_REPLACEDCORE_H
#define VARNHOLDE_TESTS_MAIN_REPLACEDCORE_H

#include <memory>

#include "core/Core.h"

namespace Varnholde
{
    // The global core replaced by a test's own while the object lives; the
    // object owns the replacement.
    class ReplacedCore
    {
    public:
        explicit ReplacedCore (CoreBase* replacement) : Saved (std::move (Core)) { Core.reset (replacement); }
        ReplacedCore (const ReplacedCore&) = delete;
        ReplacedCore& operator= (const ReplacedCore&) = delete;
        ~ReplacedCore () { Core = std::move (Saved); }

    private:
        std::unique_ptr<CoreBase> Saved;
    };
}

#endif
