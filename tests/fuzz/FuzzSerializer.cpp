// Arbitrary bytes read as a serialised object, as the core service reads
// what an unprivileged process sends it. Whatever the bytes, reading must end
// in an object or a clean exception: no crash, no read out of bounds, no
// allocation beyond what the input can justify. A re-created exception must
// be raised with Throw as its own class and cross a second time unchanged.

#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <typeinfo>

#include "platform/ExceptionBoundary.h"
#include "platform/MemoryStream.h"
#include "platform/Serializable.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

using namespace Varnholde;

namespace
{
    SharedPtr<Stream> StreamOver (const uint8_t* data, size_t size)
    {
        return SharedPtr<Stream> (new MemoryStream (ConstBufferPtr (data, size)));
    }

    void Require (bool condition)
    {
        if (!condition)
            std::abort();
    }

    // What a receiver does with an exception it raised: describe it, and
    // (the core service) send it on again.
    void Forward (const Exception& raised, const Serializable& received)
    {
        Require (typeid (raised) == typeid (received));

        try
        {
            StringConverter::ToExceptionString (raised);
        }
        catch (const Exception&)
        {
            // Texts need not be convertible in the current locale.
        }

        SharedPtr<Stream> again (new MemoryStream);
        raised.Serialize (again);
        std::unique_ptr<Serializable> copy (Serializable::DeserializeNew (again));
        const Exception* copiedException = dynamic_cast<const Exception*> (copy.get());
        Require (copiedException != nullptr);
        Require (typeid (*copiedException) == typeid (raised));
        Require (std::string (copiedException->what()) == raised.what());
        Require (copiedException->GetSubject() == raised.GetSubject());

        const SystemException* system = dynamic_cast<const SystemException*> (&raised);
        if (system)
            Require (dynamic_cast<const SystemException&> (*copiedException).GetErrorCode() == system->GetErrorCode());
    }

    void ReadOneObject (const uint8_t* data, size_t size)
    {
        std::unique_ptr<Serializable> received;
        try
        {
            received.reset (Serializable::DeserializeNew (StreamOver (data, size)));
        }
        catch (const std::exception&)
        {
            return;
        }

        try
        {
            ExceptionBoundary::ThrowIfException (*received);
        }
        catch (const Exception& raised)
        {
            Forward (raised, *received);
        }
    }

    void ReadList (const uint8_t* data, size_t size)
    {
        std::list<SharedPtr<Exception> > exceptions;
        try
        {
            Serializable::DeserializeList (StreamOver (data, size), exceptions);
        }
        catch (const std::exception&)
        {
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    ReadOneObject (data, size);
    ReadList (data, size);
    return 0;
}
