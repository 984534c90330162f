#include "link/log_redact.h"

#include <gtest/gtest.h>

#include <string>

#include "link/pair_code.h"
#include "link/xml_builders.h"
#include "link_test_support.h"

namespace {

using link_test::LinkStateGuard;
using link_test::LogCapture;
using link_test::PlainPhone;
using link_test::TlsPhone;

std::string masked(std::string s)
{
    mask_link_secrets(s);
    return s;
}

TEST(LogRedact, MasksSecretsOnly)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"<IppSrtpKey>inline:abcd</IppSrtpKey>\n", "<IppSrtpKey>***********</IppSrtpKey>\n"},
        {"<PcAppSrtpKey>abc=</PcAppSrtpKey>\n<PcAppSrtpKey>xy</PcAppSrtpKey>", "<PcAppSrtpKey>****</PcAppSrtpKey>\n<PcAppSrtpKey>**</PcAppSrtpKey>"},
        {"<Passcode version=\"1.0\" value=\"10C20G0A\">\n</Passcode>\n", "<Passcode version=\"1.0\" value=\"********\">\n</Passcode>\n"},
        {"<Passcode>\nSuccess</Passcode>", "<Passcode>\nSuccess</Passcode>"},  // the phone's verdict is no secret
        {"<IppSrtpKey>inline:abc", "<IppSrtpKey>**********"},                 // cut off by the end of a read
        {"<Passcode value=\"10C2", "<Passcode value=\"****"},
        {"def</IppSrtpKey>\n<Status>Paired</Status>", "***</IppSrtpKey>\n<Status>Paired</Status>"},  // rest of an earlier read
        {"pKey>inline:xyz</IppSrtpKey>", "***************</IppSrtpKey>"},
        {"<Status>Paired</Status>\n<Gruu>sip:a@b</Gruu>", "<Status>Paired</Status>\n<Gruu>sip:a@b</Gruu>"},
        {"", ""},
        // Forms the phone's key parser accepts: the key behind nested tags, past the end tag, or
        // with no element at all; the element is masked whole, tags included.
        {"<IppSrtpKey><x>inline:KEY</IppSrtpKey>", "<IppSrtpKey>*************</IppSrtpKey>"},
        {"<IppSrtpKey><a b=\"c\"/>\n<y>inline:KEY</y></IppSrtpKey>x",
         "<IppSrtpKey>**********\n*****************</IppSrtpKey>x"},
        {"<IppSrtpKey></IppSrtpKey><z>inline:KEY|2^31</z>", "<IppSrtpKey></IppSrtpKey><z>inline:********</z>"},
        {"<y>inline:KEY", "<y>inline:***"},
        {"<PcAppSrtpKey><q>abc</q></PcAppSrtpKey>", "<PcAppSrtpKey>**********</PcAppSrtpKey>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(masked(c.in), c.out) << c.in;
}

// Keys and pair codes stay out of the log at every level, on every path that handles them.
TEST(LogRedact, SecretsNeverReachTheLog)
{
    const std::string pc_key = "WVNBrJTVa3DK2wZbGCD9qvk2EKfBMpWQ3y5QJ3Tw";
    const std::string phone_key = "q1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0";
    const std::string code = "10C20G0A";
    for (uint32_t level : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 3513u}) {
        LinkStateGuard guard;
        LogCapture log(level);
        std::memcpy(pairing_choices().code, code.c_str(), code.size() + 1);
        {
            PlainPhone phone;
            EXPECT_GT(prepare_and_send_request(REQ_PC_APP_SRTP_KEY, std::string_view(pc_key)), 0);
            EXPECT_GT(prepare_and_send_request(REQ_PASSCODE), 0);
            shutdown(g_server_socket.load(), SHUT_WR);
            EXPECT_EQ(prepare_and_send_request(REQ_PC_APP_SRTP_KEY, std::string_view(pc_key)), -1);
            EXPECT_EQ(prepare_and_send_request(REQ_PASSCODE), -1);
        }
        {
            TlsPhone phone;
            char buffer[1024];
            phone.write("<IppSrtpKey>inline:" + phone_key + "</IppSrtpKey>\n");
            EXPECT_GT(readTLSPacket(buffer), 0);
            // One key cut across two reads.
            phone.write("<IppSrtpKey>inline:" + phone_key.substr(0, 20));
            EXPECT_GT(readTLSPacket(buffer), 0);
            phone.write(phone_key.substr(20) + "</IppSrtpKey>\n");
            EXPECT_GT(readTLSPacket(buffer), 0);
            // The key behind a nested tag, as the parser still takes it.
            phone.write("<IppSrtpKey><x>inline:" + phone_key + "</IppSrtpKey>\n");
            EXPECT_GT(readTLSPacket(buffer), 0);
            // The phone echoing the PC's key or a code is masked the same way.
            phone.write("<PcAppSrtpKey>" + pc_key + "</PcAppSrtpKey><Passcode value=\"" + code + "\">");
            EXPECT_GT(readTLSPacket(buffer), 0);
            EXPECT_GT(prepare_and_send_request(REQ_PC_APP_SRTP_KEY, std::string_view(pc_key)), 0);
            EXPECT_GT(prepare_and_send_request(REQ_PASSCODE), 0);
            shutdown(g_server_socket.load(), SHUT_WR);
            EXPECT_EQ(prepare_and_send_request(REQ_PC_APP_SRTP_KEY, std::string_view(pc_key)), -1);
        }
        uint32_t address = 0;
        EXPECT_EQ(PasscodeToIPDecoder(code, &address), 1);
        EXPECT_EQ(PasscodeToIPDecoder("10C2 G0A", &address), -1);
        char made[9] = {};
        EXPECT_EQ(IPToPasscodeEncoder("10.1.2.3", made), 1);

        const std::string text = log.text();
        for (const std::string& secret : {pc_key, phone_key, phone_key.substr(0, 20), phone_key.substr(20), code, std::string(made)})
            EXPECT_EQ(text.find(secret), std::string::npos) << "level " << level << " leaks " << secret << "\n" << text;
        if (level >= DUVO_DBG_DBG) {
            EXPECT_NE(text.find("TLS: readTLSPacket was successful"), std::string::npos) << text;
        }
    }
}

}  // namespace
