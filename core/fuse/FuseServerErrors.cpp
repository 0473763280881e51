#include "core/fuse/FuseServer.h"

#include <new>

#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "platform/SystemLog.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Errors past this are no error numbers of the system; as results
        // they would read as a byte count or as success.
        const int64 MaxErrorNumber = 4095;
    }

    void FuseServer::LogException (const std::exception& ex)
    {
        try
        {
            SystemLog::WriteException (ex);
        }
        catch (...)
        {
        }
    }

    int FuseServer::ExceptionToErrorCode ()
    {
        try
        {
            throw;
        }
        catch (const std::bad_alloc&)
        {
            return -ENOMEM;
        }
        catch (const ParameterIncorrect& e)
        {
            LogException (e);
            return -EINVAL;
        }
        catch (const VolumeProtected&)
        {
            return -EPERM;
        }
        catch (const VolumeReadOnly&)
        {
            return -EPERM;
        }
        catch (const SystemException& e)
        {
            LogException (e);
            const int64 errorNumber = e.GetErrorCode();
            return errorNumber > 0 && errorNumber <= MaxErrorNumber ? -static_cast<int> (errorNumber) : -EIO;
        }
        // Not EINTR, which callers take for a signal and retry, the program's
        // own File among them: a lasting failure would never end the call.
        catch (const std::exception& e)
        {
            LogException (e);
            return -EIO;
        }
        catch (...)
        {
            LogException (UnknownException (SRC_POS));
            return -EIO;
        }
    }
}
