#ifndef VARNHOLDE_PLATFORM_SERIALIZABLE_H
#define VARNHOLDE_PLATFORM_SERIALIZABLE_H

#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "platform/SerializerFactory.h"
#include "platform/Serializer.h"
#include "platform/SharedPtr.h"
#include "platform/SourcePosition.h"
#include "platform/Stream.h"

namespace Varnholde
{
    // An object that crosses a process boundary: a header naming its class
    // ("SerializableName" = the registered short name), then its fields as
    // named values. A serialisable class
    //   - calls its base class's Serialize first, then writes its own fields
    //     through a Serializer on the same stream, and reads them in the same
    //     order in Deserialize (after its base's Deserialize; never the header);
    //   - has `static Serializable* CreateInstance()` returning a new default object;
    //   - is registered with the factory under its unqualified class name
    //     (see SerializerFactory.h).
    class Serializable
    {
    public:
        virtual ~Serializable () { }

        virtual void Deserialize (SharedPtr<Stream> stream) = 0;
        // Writes the header under the registered name of the object's dynamic class.
        virtual void Serialize (SharedPtr<Stream> stream) const;

        static std::string DeserializeHeader (SharedPtr<Stream> stream);
        // Reads a whole object of any registered class; the caller owns it.
        static Serializable* DeserializeNew (SharedPtr<Stream> stream);
        // Reads a whole object that must be a T (or derived from T).
        template <class T> static SharedPtr<T> DeserializeNew (SharedPtr<Stream> stream);
        static void SerializeHeader (Serializer& serializer, const std::string& name);

        // A list: header "list<ShortNameOfT>", "ListSize", then each object whole.
        template <class T> static void SerializeList (SharedPtr<Stream> stream, const std::list<SharedPtr<T> >& items);
        // Appends the objects read to items, which is not emptied first.
        template <class T> static void DeserializeList (SharedPtr<Stream> stream, std::list<SharedPtr<T> >& items);

    protected:
        Serializable () { }
        Serializable (const Serializable&) = default;
        Serializable& operator= (const Serializable&) = default;

    private:
        template <class T> static std::string GetListName ()
        {
            return "list<" + SerializerFactory::GetName (typeid (T)) + ">";
        }
    };

    template <class T>
    SharedPtr<T> Serializable::DeserializeNew (SharedPtr<Stream> stream)
    {
        std::unique_ptr<Serializable> object (DeserializeNew (stream));

        T* typedObject = dynamic_cast<T*> (object.get());
        if (!typedObject)
            throw std::runtime_error (SRC_POS);

        object.release();
        return SharedPtr<T> (typedObject);
    }

    template <class T>
    void Serializable::SerializeList (SharedPtr<Stream> stream, const std::list<SharedPtr<T> >& items)
    {
        Serializer serializer (stream);
        SerializeHeader (serializer, GetListName<T>());

        serializer.Serialize ("ListSize", static_cast<uint64> (items.size()));
        for (const SharedPtr<T>& item : items)
            item->Serialize (stream);
    }

    template <class T>
    void Serializable::DeserializeList (SharedPtr<Stream> stream, std::list<SharedPtr<T> >& items)
    {
        // The expected name first: an element type nobody registered fails
        // before anything is read.
        const std::string listName = GetListName<T>();
        if (DeserializeHeader (stream) != listName)
            throw std::runtime_error (SRC_POS);

        Serializer serializer (stream);
        uint64 listSize;
        serializer.Deserialize ("ListSize", listSize);

        for (uint64 i = 0; i < listSize; ++i)
        {
            std::unique_ptr<Serializable> object (DeserializeNew (stream));

            T* typedObject = dynamic_cast<T*> (object.get());
            if (!typedObject)
                throw std::runtime_error (SRC_POS);

            object.release();
            items.push_back (SharedPtr<T> (typedObject));
        }
    }
}

#endif
