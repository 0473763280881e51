#ifndef VARNHOLDE_CORE_SERVICE_CORESERVICEREQUESTTABLE_H
#define VARNHOLDE_CORE_SERVICE_CORESERVICEREQUESTTABLE_H

#include <typeinfo>

#include "core/service/CoreServiceRequest.h"
#include "core/service/ElevatedRequestPolicy.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"

namespace Varnholde
{
    // Every request the core service serves, one row each, so that what a
    // user who is not root may ask stands next to what the service does for
    // root. Closed by default: a class without a row is answered
    // ParameterIncorrect, and a row without a user check is refused to such
    // a user (ElevatedRequestPolicy::Apply). The exit request ends the
    // service loop before any row is sought.
    class CoreServiceRequestTable
    {
    public:
        struct Row
        {
            // The exact class: one derived from it has no row of its own.
            const std::type_info& RequestClass;
            // Null where none of the program's commands sends the request
            // for a user (a filesystem check, a bare unmount, the host's
            // devices), or where only root may ask it (a file's owner).
            void (ElevatedRequestPolicy::*UserCheck) (CoreServiceRequest& request) const;
            // Runs the request on the global Core and writes its response.
            void (*Run) (CoreServiceRequest& request, SharedPtr<Stream> output);
        };

        // Null for a class without a row.
        static const Row* Find (const CoreServiceRequest& request);

    protected:
        static void RunCheckFilesystem (CoreServiceRequest& request, SharedPtr<Stream> output);
        static void RunCreateFilesystem (CoreServiceRequest& request, SharedPtr<Stream> output);
        static void RunDismountFilesystem (CoreServiceRequest& request, SharedPtr<Stream> output);
        static void RunDismountVolume (CoreServiceRequest& request, SharedPtr<Stream> output);
        static void RunGetDeviceSectorSize (CoreServiceRequest& request, SharedPtr<Stream> output);
        static void RunGetDeviceSize (CoreServiceRequest& request, SharedPtr<Stream> output);
        static void RunGetHostDevices (CoreServiceRequest& request, SharedPtr<Stream> output);
        static void RunListStrandedVolumes (CoreServiceRequest& request, SharedPtr<Stream> output);
        static void RunMountVolume (CoreServiceRequest& request, SharedPtr<Stream> output);
        static void RunObtainAdminPrivileges (CoreServiceRequest& request, SharedPtr<Stream> output);
        static void RunSetFileOwner (CoreServiceRequest& request, SharedPtr<Stream> output);

    private:
        CoreServiceRequestTable () = delete;
    };
}

#endif
