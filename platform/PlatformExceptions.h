#ifndef VARNHOLDE_PLATFORM_PLATFORMEXCEPTIONS_H
#define VARNHOLDE_PLATFORM_PLATFORMEXCEPTIONS_H

#include "platform/Exception.h"

namespace Varnholde
{
    // The platform's exceptions without fields of their own. SystemException
    // and ExecutedProcessFailed have files of their own.
    //
    //   AlreadyInitialized       what may be set up once per process was set up before
    //   AssertionFailed, NotImplemented: thrown nowhere; kept so that they can be received
    //   ExternalException        a standard exception that is no Exception, caught at a boundary; Subject is its text
    //   InsufficientData         fewer bytes were available than a complete read needs
    //   NotApplicable            the operation does not apply to this object or platform
    //   NotFileOrBlockDevice     what was to hold a volume is neither a regular file nor a block device (Subject: the path)
    //   NotInitialized           an object was used before it was set up
    //   ParameterIncorrect       an argument or a value read from input is malformed or out of range
    //   ParameterTooLarge        an argument exceeds a fixed capacity
    //   PartitionDeviceRequired  a partition device was required
    //   StringConversionFailed   text not convertible in the current locale
    //   TestFailed               a self test produced a wrong result
    //   TimeOut                  a wait ended without data
    //   UnknownException         something that is not even a standard exception, caught at a boundary
    //   UserAbort                the user cancelled a prompt; never shown as an error
#define VARNHOLDE_PLATFORM_EXCEPTIONS(E) \
    E (AlreadyInitialized, Exception) \
    E (AssertionFailed, Exception) \
    E (ExternalException, Exception) \
    E (InsufficientData, Exception) \
    E (NotApplicable, Exception) \
    E (NotFileOrBlockDevice, Exception) \
    E (NotImplemented, Exception) \
    E (NotInitialized, Exception) \
    E (ParameterIncorrect, Exception) \
    E (ParameterTooLarge, Exception) \
    E (PartitionDeviceRequired, Exception) \
    E (StringConversionFailed, Exception) \
    E (TestFailed, Exception) \
    E (TimeOut, Exception) \
    E (UnknownException, Exception) \
    E (UserAbort, Exception)

    VARNHOLDE_PLATFORM_EXCEPTIONS (VARNHOLDE_DECLARE_EXCEPTION_IN_LIST)
}

#endif
