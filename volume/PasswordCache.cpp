/*
 * Keeps a newest-first list of distinct password copies. Store moves a repeated password to the
 * front rather than adding it twice, and trims the list to Capacity. GetPasswords hands out fresh
 * copies made through CopyVolumePassword.
 */
#include "volume/PasswordCache.h"

namespace Varnholde
{
    // Its destructor releases, and so wipes, every entry at exit.
    std::list<SharedPtr<VolumePassword> > PasswordCache::Entries;

    void PasswordCache::Store (const VolumePassword& password)
    {
        for (std::list<SharedPtr<VolumePassword> >::iterator entry = Entries.begin(); entry != Entries.end(); ++entry)
        {
            if (**entry == password)
            {
                // Erasing invalidates the iterator, so the loop must stop here.
                Entries.erase (entry);
                break;
            }
        }

        Entries.push_front (CopyVolumePassword (password));

        // Each call adds at most one entry, so dropping one from the back restores the limit.
        if (Entries.size() > Capacity)
            Entries.pop_back();
    }

    std::list<SharedPtr<VolumePassword> > PasswordCache::GetPasswords ()
    {
        std::list<SharedPtr<VolumePassword> > passwords;
        for (const SharedPtr<VolumePassword>& entry : Entries)
            passwords.push_back (CopyVolumePassword (*entry));

        return passwords;
    }
}
