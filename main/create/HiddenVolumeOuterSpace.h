#ifndef VARNHOLDE_MAIN_CREATE_HIDDENVOLUMEOUTERSPACE_H
#define VARNHOLDE_MAIN_CREATE_HIDDENVOLUMEOUTERSPACE_H

#include "core/creator/VolumeCreationOptions.h"
#include "main/terminal/TextUserInterface.h"

namespace Varnholde
{
    // A hidden volume is written over the end of its outer volume's data
    // area, whatever the outer volume's files hold there. Given the outer
    // volume's password (--protection-password and --protection-keyfiles,
    // or asked at a terminal), the outer filesystem's free-space map shows
    // how much of that end is free: a hidden volume that fits there
    // overwrites none of its files. Otherwise the user is told how much is
    // overwritten and asked; a script needs --force. An outer volume that
    // its password shows to be of the first generation is refused: its data
    // holds the places of the hidden volume's headers.
    //
    //     OuterVolumeSpace outer = OuterVolumeSpace::Find (ui, options);  // before the size
    //     ... the size, at most outer.GetRoom() ...
    //     outer.ConfirmOverwrite (ui, options);                          // before anything is written
    class OuterVolumeSpace
    {
    public:
        // Nothing shown free; for a normal volume nothing is asked.
        static OuterVolumeSpace Find (const TextUserInterface& ui, const VolumeCreationOptions& options);

        // The largest hidden volume that overwrites nothing of the outer
        // volume's files; no limit where nothing was shown.
        uint64 GetRoom () const;

        // Nothing to ask where the free space was shown (the size already
        // keeps to it); else the overwrite is told and must be agreed to,
        // or --force given in a script.
        void ConfirmOverwrite (const TextUserInterface& ui, const VolumeCreationOptions& options) const;

    protected:
        OuterVolumeSpace (bool hidden, bool shownFree, uint64 freeForHiddenVolume)
            : Hidden (hidden), ShownFree (shownFree), FreeForHiddenVolume (freeForHiddenVolume) { }

        bool Hidden;
        bool ShownFree;
        uint64 FreeForHiddenVolume;
    };
}

#endif
