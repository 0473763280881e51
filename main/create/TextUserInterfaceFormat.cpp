#include "main/terminal/TextUserInterface.h"

#include "core/Core.h"
#include "core/creator/FilesystemProgram.h"
#include "main/application/DeferredTermination.h"

namespace Varnholde
{
    namespace
    {
        // The volume is mounted only for the time its filesystem is made.
        class DismountTemporaryVolume
        {
        public:
            explicit DismountTemporaryVolume (SharedPtr<VolumeInfo> volume) : Volume (volume) { }
            DismountTemporaryVolume (const DismountTemporaryVolume&) = delete;
            DismountTemporaryVolume& operator= (const DismountTemporaryVolume&) = delete;

            ~DismountTemporaryVolume ()
            {
                try
                {
                    Core->DismountVolume (Volume, true, false);
                }
                catch (...) { }
            }

        private:
            SharedPtr<VolumeInfo> Volume;
        };
    }

    bool TextUserInterface::IsFormattedWhileMounted (const VolumeCreationOptions& options)
    {
        return options.Filesystem != CreatedFilesystemType::None && options.Filesystem != CreatedFilesystemType::FAT;
    }

    void TextUserInterface::FormatCreatedVolume (const VolumeCreationOptions& options) const
    {
        if (!IsFormattedWhileMounted (options))
            return;

        // A filesystem that no program makes is refused before anything is mounted.
        GetFilesystemProgram (options.Filesystem);
        DeferredTermination::ThrowIfRequested();

        MountOptions mountOptions = GetPreferences().MountOptionDefaults;
        mountOptions.Path = SharedPtr<VolumePath> (new VolumePath (options.Path));
        mountOptions.NoFilesystem = true;
        mountOptions.SlotNumber = options.SlotNumber;
        mountOptions.Protection = VolumeProtection::None;
        mountOptions.Password = options.Password;
        mountOptions.Keyfiles = options.Keyfiles;

        SharedPtr<VolumeInfo> volume = Core->MountVolume (mountOptions);
        DismountTemporaryVolume dismountVolume (volume);

        // The device node may follow the mount by a moment; it is waited
        // for, not a fixed time.
        const int settleLimitMs = 2000;
        const int settlePollMs = 20;
        for (int waited = 0; waited < settleLimitMs && !FilesystemPath (volume->VirtualDevice).IsBlockDevice(); waited += settlePollMs)
            DeferredTermination::Sleep (settlePollMs);
        DeferredTermination::ThrowIfRequested();

        // The service makes the filesystem itself: the device is never the user's.
        Core->CreateFilesystem (volume, options.Filesystem);
        DeferredTermination::ThrowIfRequested();
    }
}
