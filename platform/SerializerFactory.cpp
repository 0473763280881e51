/*
 * Holds the two registration maps behind a use count. Each Registration calls Initialize when
 * constructed and Deinitialize when destroyed; the first call creates both maps and the last one
 * deletes them. Register fills both maps, GetName maps a type to its short name, and
 * GetNewSerializable maps a short name to a new default object.
 */
#include "platform/SerializerFactory.h"

#include <stdexcept>

#include "platform/SourcePosition.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    // Constant-initialised, hence valid before any registration object of any
    // unit is constructed, whatever the order of static initialisation.
    int SerializerFactory::UseCount = 0;
    // The maps live on the heap so that the last Deinitialize can free them; they are null while
    // no registration group is alive.
    std::map<std::string, SerializerFactory::ClassEntry>* SerializerFactory::ClassesByShortName = nullptr;
    std::map<std::string, std::string>* SerializerFactory::ShortNamesByTypeName = nullptr;

    void SerializerFactory::Initialize ()
    {
        if (UseCount == 0)
        {
            ClassesByShortName = new std::map<std::string, ClassEntry>;
            ShortNamesByTypeName = new std::map<std::string, std::string>;
        }

        ++UseCount;
    }

    void SerializerFactory::Deinitialize ()
    {
        // An unmatched Deinitialize is ignored, which keeps the count from going negative.
        if (UseCount == 0)
            return;

        if (--UseCount == 0)
        {
            delete ClassesByShortName;
            ClassesByShortName = nullptr;
            delete ShortNamesByTypeName;
            ShortNamesByTypeName = nullptr;
        }
    }

    void SerializerFactory::Register (const std::string& shortName, const std::string& typeName, Creator creator)
    {
        // Register needs a prior Initialize, which Registration supplies; a repeated short name or
        // type name overwrites the earlier entry under that key.
        if (!ClassesByShortName)
            throw std::logic_error (SRC_POS);

        (*ClassesByShortName)[shortName] = ClassEntry { typeName, creator };
        (*ShortNamesByTypeName)[typeName] = shortName;
    }

    // Lookups after the last registration group has gone (static destructors
    // at exit) find nothing rather than touching freed maps.
    std::string SerializerFactory::GetName (const std::type_info& typeInfo)
    {
        // The key comes from the same conversion that Registration uses, so both sides agree on
        // type names.
        std::string typeName = StringConverter::GetTypeName (typeInfo);

        if (!ShortNamesByTypeName)
            throw std::runtime_error (SRC_POS);

        auto entry = ShortNamesByTypeName->find (typeName);
        if (entry == ShortNamesByTypeName->end())
            throw std::runtime_error (SRC_POS);

        return entry->second;
    }

    Serializable* SerializerFactory::GetNewSerializable (const std::string& shortName)
    {
        if (!ClassesByShortName)
            throw std::runtime_error (SRC_POS);

        auto entry = ClassesByShortName->find (shortName);
        if (entry == ClassesByShortName->end())
            throw std::runtime_error (SRC_POS);

        // The creator returns a new object, which the caller owns.
        return entry->second.CreateInstance();
    }

    SerializerFactory::Registration::Registration (std::initializer_list<Entry> entries)
    {
        SerializerFactory::Initialize();

        for (const Entry& entry : entries)
            SerializerFactory::Register (entry.ShortName, StringConverter::GetTypeName (*entry.Type), entry.CreateInstance);
    }

    SerializerFactory::Registration::~Registration ()
    {
        SerializerFactory::Deinitialize();
    }
}
