/*
 * Reads and writes the header that names an object's class at the start of every serialised
 * object, and rebuilds an object of the right class from it. DeserializeNew reads the name, has
 * the factory create a default instance of that class, and then lets that instance read its own
 * fields from the same stream.
 */
#include "platform/Serializable.h"

namespace Varnholde
{
    std::string Serializable::DeserializeHeader (SharedPtr<Stream> stream)
    {
        Serializer serializer (stream);
        return serializer.DeserializeString ("SerializableName");
    }

    Serializable* Serializable::DeserializeNew (SharedPtr<Stream> stream)
    {
        std::string name = DeserializeHeader (stream);

        // The object is the caller's only once it has read its fields whole.
        std::unique_ptr<Serializable> object (SerializerFactory::GetNewSerializable (name));
        object->Deserialize (stream);
        return object.release();
    }

    void Serializable::Serialize (SharedPtr<Stream> stream) const
    {
        Serializer serializer (stream);
        // typeid on *this gives the dynamic class, so a derived object writes its own registered
        // name.
        SerializeHeader (serializer, SerializerFactory::GetName (typeid (*this)));
    }

    void Serializable::SerializeHeader (Serializer& serializer, const std::string& name)
    {
        serializer.Serialize ("SerializableName", name);
    }
}
