/*
 * Bounds how many elevated core services root runs at once for the one user who invoked sudo. It
 * scans this program's processes and counts those whose real user is root, whose first argument is
 * "--core-service", and whose environment holds this user's SUDO_UID entry. It returns a refusal
 * sentence once that count exceeds MaxServicesPerUser.
 */
#include "core/service/ElevatedServiceBound.h"

#include <unistd.h>

#include <algorithm>

#include "core/system/ProcessScan.h"
#include "core/system/ProgramEnvironment.h"

namespace Varnholde
{
    std::string ElevatedServiceBound::Check ()
    {
        uint32 requester;
        // Only a root process started by a non-root user through sudo is bounded; root itself, or
        // a missing SUDO_UID, yields an empty string.
        if (getuid() != 0 || !ProgramEnvironment::GetId ("SUDO_UID", requester) || requester == 0)
            return std::string();

        // An exact entry such as "SUDO_UID=1000" keeps one user's services from matching
        // another's, for example 10000.
        const std::string requesterEntry = "SUDO_UID=" + std::to_string (requester);
        size_t services = 0;
        for (pid_t process : ProcessScan::GetOwnProgramProcesses())
        {
            const std::optional<ProcessScan::ProcessStart> start = ProcessScan::GetStart (process);
            if (start && start->RealUserId == 0 && start->Arguments.size() >= 2 && start->Arguments[1] == "--core-service"
                && std::find (start->Environment.begin(), start->Environment.end(), requesterEntry) != start->Environment.end())
            {
                ++services;
            }
        }

        // The count includes this process, so up to 8 services including this one pass; a ninth is
        // refused.
        if (services <= MaxServicesPerUser)
            return std::string();
        return "The administrator's service already runs " + std::to_string (MaxServicesPerUser)
            + " times for this user, the most it runs for one user at once: end another of the user's Varnholde programs and try again.";
    }
}
