// Arbitrary bytes read as the elevated core service reads a request from an
// unprivileged process. Reading must end in a request or a clean exception,
// within the size limit; a request read must write itself out again and
// read back to the same bytes, so that what the service checks is what it
// runs and what it relays.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/service/CoreService.h"
#include "platform/MemoryStream.h"

using namespace Varnholde;

namespace
{
    void Require (bool condition)
    {
        if (!condition)
            std::abort();
    }

    std::vector<byte> BytesOf (const CoreServiceRequest& request)
    {
        SharedPtr<Stream> stream (new MemoryStream);
        request.Serialize (stream);
        const ConstBufferPtr bytes = static_cast<ConstBufferPtr> (dynamic_cast<const MemoryStream&> (*stream));
        return std::vector<byte> (bytes.GetData(), bytes.GetData() + bytes.Size());
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    SharedPtr<CoreServiceRequest> request;
    try
    {
        request = CoreService::ReadRequest (SharedPtr<Stream> (new MemoryStream (ConstBufferPtr (data, size))));
    }
    catch (const std::exception&)
    {
        return 0;
    }

    const std::vector<byte> written = BytesOf (*request);
    Require (written.size() <= CoreService::MaxRequestSize + 64);

    SharedPtr<CoreServiceRequest> again = CoreService::ReadRequest (SharedPtr<Stream> (new MemoryStream (ConstBufferPtr (written.data(), written.size()))));
    Require (BytesOf (*again) == written);
    return 0;
}
