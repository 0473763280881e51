#ifndef VARNHOLDE_CORE_SERVICE_CORESERVICEPROXY_H
#define VARNHOLDE_CORE_SERVICE_CORESERVICEPROXY_H

#include <list>

#include "core/service/CoreService.h"
#include "core/VolumeEventArgs.h"
#include "volume/Keyfile.h"
#include "volume/PasswordCache.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    // The core of the user's process: the privileged operations travel to
    // the core service, everything else runs here with the inherited code.
    // Keyfiles are applied and the password cache is kept here, so the
    // service never receives a keyfile.
    template <class T>
    class CoreServiceProxy : public T
    {
    public:
        CoreServiceProxy () { }
        ~CoreServiceProxy () override { }

        void CheckFilesystem (SharedPtr<VolumeInfo> mountedVolume, bool repair = false) const override
        {
            CoreService::RequestCheckFilesystem (mountedVolume, repair);
        }

        void DismountFilesystem (const DirectoryPath& mountPoint, bool force) const override
        {
            CoreService::RequestDismountFilesystem (mountPoint, force);
        }

        SharedPtr<VolumeInfo> DismountVolume (SharedPtr<VolumeInfo> mountedVolume, bool ignoreOpenFiles = false, bool syncVolumeInfo = false) override
        {
            SharedPtr<VolumeInfo> dismountedVolume = CoreService::RequestDismountVolume (mountedVolume, ignoreOpenFiles, syncVolumeInfo);

            VolumeEventArgs eventArgs (dismountedVolume);
            T::VolumeDismountedEvent.Raise (eventArgs);
            return dismountedVolume;
        }

        uint32 GetDeviceSectorSize (const DevicePath& devicePath) const override
        {
            return CoreService::RequestGetDeviceSectorSize (devicePath);
        }

        uint64 GetDeviceSize (const DevicePath& devicePath) const override
        {
            return CoreService::RequestGetDeviceSize (devicePath);
        }

        bool IsPasswordCacheEmpty () const override
        {
            return PasswordCache::IsEmpty();
        }

        SharedPtr<VolumeInfo> MountVolume (MountOptions& options) override
        {
            SharedPtr<VolumeInfo> mountedVolume;
            if (!PasswordCache::IsEmpty() && IsEmpty (options.Password) && IsEmpty (options.Keyfiles))
                mountedVolume = MountWithCachedPasswords (options);
            else
                mountedVolume = MountWithKeyfilesApplied (options);

            VolumeEventArgs eventArgs (mountedVolume);
            T::VolumeMountedEvent.Raise (eventArgs);
            return mountedVolume;
        }

        void SetAdminPasswordCallback (SharedPtr<GetStringFunctor> functor) override
        {
            CoreService::SetAdminPasswordCallback (functor);
        }

        void SetFileOwner (const FilesystemPath& path, const UserId& owner) const override
        {
            CoreService::RequestSetFileOwner (path, owner);
        }

        void WipePasswordCache () const override
        {
            PasswordCache::Clear();
        }

    protected:
        static bool IsEmpty (const SharedPtr<VolumePassword>& password) { return !password || password->Size() == 0; }
        static bool IsEmpty (const SharedPtr<KeyfileList>& keyfiles) { return !keyfiles || keyfiles->empty(); }

        // Each cached password in turn, newest first, on the caller's own
        // options; the options hold no password afterwards.
        SharedPtr<VolumeInfo> MountWithCachedPasswords (MountOptions& options)
        {
            struct PasswordReset
            {
                MountOptions& Options;
                ~PasswordReset () { Options.Password.Reset(); }
            } passwordReset { options };

            PasswordIncorrect lastError;
            for (const SharedPtr<VolumePassword>& password : PasswordCache::GetPasswords())
            {
                options.Password = password;
                try
                {
                    return CoreService::RequestMountVolume (options);
                }
                catch (const PasswordIncorrect& rejection)
                {
                    lastError = PasswordIncorrect (rejection.what(), rejection.GetSubject());
                }
            }

            throw lastError;
        }

        SharedPtr<VolumeInfo> MountWithKeyfilesApplied (MountOptions& options)
        {
            MountOptions request;
            request.CopyFrom (options);

            request.Password = Keyfile::ApplyListToPassword (options.Keyfiles, options.Password);
            if (request.Keyfiles)
                request.Keyfiles->clear();

            request.ProtectionPassword = Keyfile::ApplyListToPassword (options.ProtectionKeyfiles, options.ProtectionPassword);
            if (request.ProtectionKeyfiles)
                request.ProtectionKeyfiles->clear();

            SharedPtr<VolumeInfo> mountedVolume;
            try
            {
                mountedVolume = CoreService::RequestMountVolume (request);
            }
            catch (const ProtectionPasswordIncorrect& rejection)
            {
                if (!IsEmpty (options.ProtectionKeyfiles))
                    throw ProtectionPasswordKeyfilesIncorrect (rejection.what());
                throw;
            }
            catch (const PasswordIncorrect& rejection)
            {
                if (!IsEmpty (options.Keyfiles))
                    throw PasswordKeyfilesIncorrect (rejection.what());
                throw;
            }

            // The password as the keyfiles made it, which the service took.
            if (options.CachePassword && (!IsEmpty (options.Password) || !IsEmpty (options.Keyfiles)))
                PasswordCache::Store (*request.Password);

            return mountedVolume;
        }
    };
}

#endif
