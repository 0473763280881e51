/*
 * Tests the process-wide PasswordCache. It keeps the four most recently stored distinct passwords,
 * newest first, moves a re-stored password to the front, and hands out copies rather than its own
 * objects. The cache is static state shared by every test, so each test starts and ends with it
 * cleared.
 */
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "volume/PasswordCache.h"

namespace Varnholde
{
    namespace
    {
        class PasswordCacheTest : public ::testing::Test
        {
        protected:
            void SetUp () override { PasswordCache::Clear(); }
            void TearDown () override { PasswordCache::Clear(); }

            static void Store (const std::wstring& text) { PasswordCache::Store (VolumePassword (text)); }

            // Widens each cached password's bytes into a wide string, keeping the order
            // GetPasswords returns. This is adequate for the ASCII texts used here.
            static std::vector<std::wstring> Cached ()
            {
                std::vector<std::wstring> texts;
                for (const SharedPtr<VolumePassword>& password : PasswordCache::GetPasswords())
                    texts.push_back (std::wstring (password->GetData(), password->GetData() + password->Size()));
                return texts;
            }
        };
    }

    TEST_F (PasswordCacheTest, KeepsTheFourNewestDistinctPasswords)
    {
        EXPECT_TRUE (PasswordCache::IsEmpty());
        EXPECT_TRUE (PasswordCache::GetPasswords().empty());

        for (const wchar_t* text : { L"A", L"B", L"C", L"D", L"E" })
            Store (text);
        EXPECT_EQ ((std::vector<std::wstring> { L"E", L"D", L"C", L"B" }), Cached());

        // Storing a cached password again moves it to the front instead of adding a second entry,
        // so no other password is dropped.
        Store (L"B");
        EXPECT_EQ ((std::vector<std::wstring> { L"B", L"E", L"D", L"C" }), Cached());

        // A prefix of another password is another password.
        Store (L"BB");
        EXPECT_EQ ((std::vector<std::wstring> { L"BB", L"B", L"E", L"D" }), Cached());

        // The empty password counts as a password and pushes out the oldest entry.
        Store (L"");
        EXPECT_EQ ((std::vector<std::wstring> { L"", L"BB", L"B", L"E" }), Cached());
    }

    TEST_F (PasswordCacheTest, HandsOutIndependentCopies)
    {
        Store (L"first");
        std::list<SharedPtr<VolumePassword> > copies = PasswordCache::GetPasswords();
        copies.front()->Set (std::wstring (L"changed").c_str(), 7);
        EXPECT_EQ ((std::vector<std::wstring> { L"first" }), Cached());

        // Clearing the cache does not touch a copy already handed out.
        PasswordCache::Clear();
        EXPECT_TRUE (PasswordCache::IsEmpty());
        EXPECT_EQ (7u, copies.front()->Size());
    }
}
