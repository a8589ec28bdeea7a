// The gateway's byte transforms: a Modbus/TCP request as an RTU frame, an RTU reply as the
// Modbus/TCP reply to its request, and the gateway's own exception replies.

#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <vector>

#include "traffic/ModbusGateway.h"

namespace kavrel {
namespace {

using Bytes = std::vector<unsigned char>;

// Read Holding Registers 0, 10 of unit 1 in transaction 0x1234 (protocol id 0x0005, which a
// gateway hands back as it came), and the same request as the Modbus serial line guide's
// RTU frame, whose CRC is 0xCDC5.
const Bytes kTcpRequest = {0x12, 0x34, 0x00, 0x05, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
const Bytes kRtuRequest = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};

TEST(ModbusGateway, ARequestBecomesItsRtuFrame) {
    const auto rtu = RtuFromMbap(kTcpRequest.data(), kTcpRequest.size());
    ASSERT_TRUE(rtu);
    EXPECT_EQ(*rtu, kRtuRequest);
    EXPECT_TRUE(RtuCheckIsRight(rtu->data(), rtu->size()));
}

TEST(ModbusGateway, WhatIsNoRequestIsRefused) {
    const Bytes cases[] = {
        {},                                                      // nothing
        {0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0x01},              // a header without a function
        {0x12, 0x34, 0x00, 0x00, 0x00, 0x03, 0x01, 0x03},        // a length it does not have
        {0x12, 0x34, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03, 0x00},  // bytes beyond its length
    };
    for (const Bytes& bytes : cases) {
        EXPECT_FALSE(RtuFromMbap(bytes.data(), bytes.size())) << bytes.size();
    }
}

TEST(ModbusGateway, AReplyGetsItsRequestsIds) {
    // Two registers, 0x0102 and 0x0304, with their CRC; and with a wrong one.
    Bytes rtu = {0x01, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04};
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(rtu.data(), rtu.size());
    rtu.push_back(static_cast<unsigned char>(crc.checksum() & 0xFF));
    rtu.push_back(static_cast<unsigned char>(crc.checksum() >> 8));
    EXPECT_TRUE(RtuCheckIsRight(rtu.data(), rtu.size()));
    EXPECT_EQ(
        MbapFromRtu(kTcpRequest.data(), rtu.data(), rtu.size()),
        (Bytes{0x12, 0x34, 0x00, 0x05, 0x00, 0x07, 0x01, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}));
    rtu.back() ^= 0x01;
    EXPECT_FALSE(RtuCheckIsRight(rtu.data(), rtu.size()));
}

TEST(ModbusGateway, ExceptionsCarryTheFunctionWithItsHighBit) {
    EXPECT_EQ(MbapException(kTcpRequest.data(), kGatewayTargetNoResponse),
              (Bytes{0x12, 0x34, 0x00, 0x05, 0x00, 0x03, 0x01, 0x83, 0x0B}));
    EXPECT_EQ(MbapException(kTcpRequest.data(), kGatewayPathUnavailable),
              (Bytes{0x12, 0x34, 0x00, 0x05, 0x00, 0x03, 0x01, 0x83, 0x0A}));
}

TEST(ModbusGateway, ACheckNeedsRoomForOne) {
    const Bytes tooShort = {0x01, 0x83, 0x0B};
    EXPECT_FALSE(RtuCheckIsRight(tooShort.data(), tooShort.size()));
}

}  // namespace
}  // namespace kavrel
