#ifndef VARNHOLDE_CORE_SERVICE_CORESERVICEPROXY_H
#define VARNHOLDE_CORE_SERVICE_CORESERVICEPROXY_H

#include <list>
#include <memory>

#include "core/CoreExceptions.h"
#include "core/service/CoreService.h"
#include "core/service/CoreServiceRequest.h"
#include "core/service/CoreServiceResponse.h"
#include "core/VolumeEventArgs.h"
#include "volume/Keyfile.h"
#include "volume/PasswordCache.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    // The core of the user's process: each privileged operation travels to
    // the core service as its request and comes back as its response;
    // everything else runs here with the inherited code.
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
            CheckFilesystemRequest request (mountedVolume, repair);
            CoreService::SendRequest<CheckFilesystemResponse> (request);
        }

        void CreateFilesystem (SharedPtr<VolumeInfo> mountedVolume, CreatedFilesystemType::Enum filesystem) const override
        {
            CreateFilesystemRequest request (mountedVolume, static_cast<uint32> (filesystem));
            CoreService::SendRequest<CreateFilesystemResponse> (request);
        }

        void DismountFilesystem (const DirectoryPath& mountPoint, bool force) const override
        {
            DismountFilesystemRequest request (mountPoint, force);
            CoreService::SendRequest<DismountFilesystemResponse> (request);
        }

        SharedPtr<VolumeInfo> DismountVolume (SharedPtr<VolumeInfo> mountedVolume, bool ignoreOpenFiles = false, bool syncVolumeInfo = false) override
        {
            DismountVolumeRequest request (mountedVolume, ignoreOpenFiles, syncVolumeInfo);
            SharedPtr<VolumeInfo> dismountedVolume = CoreService::SendRequest<DismountVolumeResponse> (request)->DismountedVolumeInfo;

            VolumeEventArgs eventArgs (dismountedVolume);
            T::VolumeDismountedEvent.Raise (eventArgs);
            return dismountedVolume;
        }

        uint32 GetDeviceSectorSize (const DevicePath& devicePath) const override
        {
            GetDeviceSectorSizeRequest request (devicePath);
            return CoreService::SendRequest<GetDeviceSectorSizeResponse> (request)->Size;
        }

        uint64 GetDeviceSize (const DevicePath& devicePath) const override
        {
            GetDeviceSizeRequest request (devicePath);
            return CoreService::SendRequest<GetDeviceSizeResponse> (request)->Size;
        }

        // A user's own volumes, live or left over, and nobody else's. What a
        // server that is gone left is the user's only by root's records,
        // which the service reads, asked only when something may be left:
        // the user's list never waits for it otherwise.
        VolumeInfoList GetMountedVolumes (const VolumePath& volumePath = VolumePath()) const override
        {
            VolumeInfoList mountedVolumes = T::GetMountedVolumes (volumePath);
            if (T::HasAdminPrivileges())
                return mountedVolumes;

            const size_t listed = mountedVolumes.size();
            mountedVolumes.remove_if ([] (const SharedPtr<VolumeInfo>& volume) { return volume->SerialInstanceNumber == 0; });
            if (mountedVolumes.size() == listed && !T::HasUnservedRecords())
                return mountedVolumes;

            ListStrandedVolumesRequest request;
            try
            {
                const std::unique_ptr<ListStrandedVolumesResponse> response = CoreService::SendRequest<ListStrandedVolumesResponse> (request);
                for (const SharedPtr<VolumeInfo>& stranded : response->StrandedVolumes)
                {
                    if (volumePath.IsEmpty() || stranded->Path == volumePath)
                        mountedVolumes.push_back (stranded);
                }
            }
            catch (const ElevationFailed&)
            {
                // Not without a password: the list says what the user can see.
            }
            return mountedVolumes;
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

        void ObtainAdminPrivileges () const override
        {
            ObtainAdminPrivilegesRequest request;
            CoreService::SendRequest<ObtainAdminPrivilegesResponse> (request);
        }

        void SetAdminPasswordCallback (SharedPtr<GetStringFunctor> functor) override
        {
            CoreService::SetAdminPasswordCallback (functor);
        }

        void SetFileOwner (const FilesystemPath& path, const UserId& owner) const override
        {
            SetFileOwnerRequest request (path, owner);
            CoreService::SendRequest<SetFileOwnerResponse> (request);
        }

        void WipePasswordCache () const override
        {
            PasswordCache::Clear();
        }

    protected:
        static bool IsEmpty (const SharedPtr<VolumePassword>& password) { return !password || password->Size() == 0; }
        static bool IsEmpty (const SharedPtr<KeyfileList>& keyfiles) { return !keyfiles || keyfiles->empty(); }

        // The options as they leave this process: each password with its
        // keyfiles applied, and no keyfiles.
        static void ApplyKeyfiles (const MountOptions& options, MountOptions& request)
        {
            request.CopyFrom (options);

            request.Password = Keyfile::ApplyListToPassword (options.Keyfiles, options.Password);
            if (request.Keyfiles)
                request.Keyfiles->clear();

            request.ProtectionPassword = Keyfile::ApplyListToPassword (options.ProtectionKeyfiles, options.ProtectionPassword);
            if (request.ProtectionKeyfiles)
                request.ProtectionKeyfiles->clear();
        }

        // A rejection says whether keyfiles were given with the password it
        // refused.
        static SharedPtr<VolumeInfo> SendMountRequest (MountOptions& request, const MountOptions& options)
        {
            try
            {
                MountVolumeRequest mountRequest (&request);
                return CoreService::SendRequest<MountVolumeResponse> (mountRequest)->MountedVolumeInfo;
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
        }

        // Each cached password in turn, newest first, in a request of its
        // own. A wrong protection password ends the tries: the cached one
        // opened the volume.
        SharedPtr<VolumeInfo> MountWithCachedPasswords (const MountOptions& options)
        {
            MountOptions request;
            ApplyKeyfiles (options, request);

            PasswordIncorrect lastError;
            for (const SharedPtr<VolumePassword>& password : PasswordCache::GetPasswords())
            {
                request.Password = password;
                try
                {
                    return SendMountRequest (request, options);
                }
                catch (const ProtectionPasswordIncorrect&)
                {
                    throw;
                }
                catch (const ProtectionPasswordKeyfilesIncorrect&)
                {
                    throw;
                }
                catch (const PasswordIncorrect& rejection)
                {
                    lastError = PasswordIncorrect (rejection.what(), rejection.GetSubject());
                }
            }

            throw lastError;
        }

        SharedPtr<VolumeInfo> MountWithKeyfilesApplied (const MountOptions& options)
        {
            MountOptions request;
            ApplyKeyfiles (options, request);
            SharedPtr<VolumeInfo> mountedVolume = SendMountRequest (request, options);

            // The password as the keyfiles made it, which the service took.
            if (options.CachePassword && (!IsEmpty (options.Password) || !IsEmpty (options.Keyfiles)))
                PasswordCache::Store (*request.Password);

            return mountedVolume;
        }
    };
}

#endif
