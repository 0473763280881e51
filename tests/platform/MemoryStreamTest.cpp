/*
 * Tests MemoryStream. A stream without bytes refuses every read with ParameterIncorrect. Read
 * returns the number of bytes copied, and 0 at the end. ReadCompleteBuffer throws InsufficientData
 * after consuming what was left. Writes append, while reading continues from its earlier position,
 * and converting to ConstBufferPtr yields every byte written.
 */
#include <gtest/gtest.h>

#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    TEST (MemoryStreamTest, StreamWithoutBytesRefusesEveryRead)
    {
        byte buffer[4];
        MemoryStream defaultStream;
        // The extra parentheses keep this from being parsed as a function declaration.
        MemoryStream fromEmptyView ((ConstBufferPtr()));

        for (MemoryStream* stream : { &defaultStream, &fromEmptyView })
        {
            EXPECT_THROW_AT (stream->Read (BufferPtr (buffer, 4)), ParameterIncorrect, "Varnholde::MemoryStream::Read");
            // Even an empty target buffer is refused when the stream has no bytes.
            EXPECT_THROW_AT (stream->Read (BufferPtr()), ParameterIncorrect, "Varnholde::MemoryStream::Read");
            // The expected throw position is Read's, not ReadCompleteBuffer's.
            EXPECT_THROW_AT (stream->ReadCompleteBuffer (BufferPtr (buffer, 4)), ParameterIncorrect, "Varnholde::MemoryStream::Read");
        }
    }

    TEST (MemoryStreamTest, ReadsInPieces)
    {
        const byte data[10] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
        MemoryStream stream (ConstBufferPtr (data, sizeof (data)));
        byte buffer[4];

        EXPECT_EQ (4u, stream.Read (BufferPtr (buffer, 4)));
        EXPECT_EQ (4u, stream.Read (BufferPtr (buffer, 4)));
        buffer[2] = 0xEE;
        buffer[3] = 0xFF;
        // Ten bytes read four at a time give 4, 4, then 2 (bytes 8 and 9); the 0xEE and 0xFF
        // markers show only two bytes were written.
        EXPECT_EQ (2u, stream.Read (BufferPtr (buffer, 4)));
        EXPECT_EQ (8, buffer[0]);
        EXPECT_EQ (9, buffer[1]);
        EXPECT_EQ (0xEE, buffer[2]);
        EXPECT_EQ (0xFF, buffer[3]);
        // At the end Read returns 0 instead of throwing, and keeps doing so.
        EXPECT_EQ (0u, stream.Read (BufferPtr (buffer, 4)));
        EXPECT_EQ (0u, stream.Read (BufferPtr (buffer, 4)));
    }

    TEST (MemoryStreamTest, ReadCompleteBufferConsumesWhatIsLeftWhenItFails)
    {
        const byte data[5] = { 1, 2, 3, 4, 5 };
        MemoryStream stream (ConstBufferPtr (data, sizeof (data)));

        // An empty target succeeds and consumes nothing: buffer[4] == 5 below shows the next read
        // still starts at byte 1.
        stream.ReadCompleteBuffer (BufferPtr());

        byte buffer[8] = {};
        // Eight bytes are asked for and five remain: buffer[0..4] receive 1..5 and buffer[5] stays
        // 0 before the throw.
        EXPECT_THROW_AT (stream.ReadCompleteBuffer (BufferPtr (buffer, 8)), InsufficientData, "Varnholde::MemoryStream::ReadCompleteBuffer");
        EXPECT_EQ (5, buffer[4]);
        EXPECT_EQ (0, buffer[5]);
        EXPECT_EQ (0u, stream.Read (BufferPtr (buffer, 8)));
    }

    TEST (MemoryStreamTest, WritesAppendAndReadsContinue)
    {
        MemoryStream stream;
        const byte first[3] = { 1, 2, 3 };
        const byte second[2] = { 4, 5 };
        byte buffer[2];

        stream.Write (ConstBufferPtr (first, 3));
        stream.ReadCompleteBuffer (BufferPtr (buffer, 2));
        EXPECT_EQ (1, buffer[0]);

        // Reading resumes after the two bytes already taken, so after this append the next read
        // gets 3 and 4.
        stream.Write (ConstBufferPtr (second, 2));
        stream.ReadCompleteBuffer (BufferPtr (buffer, 2));
        EXPECT_EQ (3, buffer[0]);
        EXPECT_EQ (4, buffer[1]);

        // The conversion covers all bytes written, read or not: 5 bytes, 1 through 5.
        ConstBufferPtr all = stream;
        ASSERT_EQ (5u, all.Size());
        EXPECT_EQ (1, all.GetData()[0]);
        EXPECT_EQ (5, all.GetData()[4]);
    }
}
