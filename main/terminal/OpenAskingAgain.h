#ifndef VARNHOLDE_MAIN_TERMINAL_OPENASKINGAGAIN_H
#define VARNHOLDE_MAIN_TERMINAL_OPENASKINGAGAIN_H

#include <functional>

#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    // Opens with the credentials at hand and asks again after a wrong
    // password, until something opens: ask fills in what the attempt
    // lacks, open tries, and refused, called while the failure is being
    // handled, tells the user and forgets what was typed. Refused rethrows
    // (throw;) where no other attempt is to be had, and may return what
    // opened after all; a null result asks again. Every other failure ends
    // the command.
    template <typename Opened>
    Opened OpenAskingAgain (const std::function<void ()>& ask, const std::function<Opened ()>& open,
        const std::function<Opened (const PasswordException& failure)>& refused)
    {
        while (true)
        {
            ask();
            Opened opened;
            try
            {
                opened = open();
            }
            catch (const PasswordException& failure)
            {
                opened = refused (failure);
            }

            if (opened)
                return opened;
        }
    }
}

#endif
