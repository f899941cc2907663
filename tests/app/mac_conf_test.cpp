/*
 * Table tests of SetMacAddr against a scripted shell and a device root of its own. Each case seeds
 * the MAC file (or leaves it out) and the ifconfig output, then checks the return code, the exact
 * commands run and the file left behind. A stored address is applied with "ifconfig eth0 hw
 * ether". A missing, empty or all-zero file is learnt from the HWaddr field and written back
 * upper-cased, or left as zeros when no full address is found. Text holding shell characters or
 * blanks is refused and the file is left unchanged.
 */
#include "app/config/mac_conf.h"
#include "device_root.h"
#include "platform/shell_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The HWaddr mixes cases, so the learnt cases show that the written-back value is upper-cased.
constexpr char kIfconfig[] = "eth0      Link encap:Ethernet  HWaddr 02:1a:2B:3c:4d:5E  \n"
                             "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n";
constexpr char kZero[] = "00:00:00:00:00:00";

struct MacCase {
    const char* what;
    const char* file;     // nullptr: no file
    const char* ifconfig; // output of "ifconfig eth0"
    OPERATE_RET result;
    // The exact argv history expected; empty means no command ran, as for the refused files.
    std::vector<PLAT_ARGV> commands;
    const char* file_after;
};

TEST(MacConf, Table)
{
    const PLAT_ARGV query = {"ifconfig", "eth0"};
    const auto apply = [](const char* mac) { return PLAT_ARGV{"ifconfig", "eth0", "hw", "ether", mac}; };
    const MacCase cases[] = {
        {"no file: created, then learnt", nullptr, kIfconfig, OPRT_OK, {query}, "02:1A:2B:3C:4D:5E"},
        {"zero address: learnt", kZero, kIfconfig, OPRT_OK, {query}, "02:1A:2B:3C:4D:5E"},
        {"zero address, no HWaddr: zero written back",
         kZero,
         "eth0: error fetching",
         OPRT_OK,
         {query},
         kZero},
        {"zero address, short HWaddr: zero written back", kZero, "HWaddr 02:1a:2b", OPRT_OK, {query}, kZero},
        {"stored address applied",
         "12:34:56:AB:CD:EF",
         "",
         OPRT_OK,
         {apply("12:34:56:AB:CD:EF")},
         "12:34:56:AB:CD:EF"},
        {"zero address with a newline is applied as it stands",
         "00:00:00:00:00:00\n",
         kIfconfig,
         OPRT_OK,
         {apply(kZero)},
         "00:00:00:00:00:00\n"},
        {"CRLF cut",
         "12:34:56:ab:cd:ef\r\n",
         "",
         OPRT_OK,
         {apply("12:34:56:ab:cd:ef")},
         "12:34:56:ab:cd:ef\r\n"},
        {"shell text refused",
         "12:34:56:AB:CD:EF; reboot",
         "",
         OPRT_INVALID_PARM,
         {},
         "12:34:56:AB:CD:EF; reboot"},
        {"command substitution refused", "$(reboot)", "", OPRT_INVALID_PARM, {}, "$(reboot)"},
        {"blank inside refused", "12:34:56 AB:CD:EF", "", OPRT_INVALID_PARM, {}, "12:34:56 AB:CD:EF"},
        {"empty file (power cut): learnt again", "", kIfconfig, OPRT_OK, {query}, "02:1A:2B:3C:4D:5E"},
    };
    for (const MacCase& c : cases) {
        // A new root for each case, so one case's file never carries over into the next.
        DeviceRoot root;
        plat_shell_reset();
        // Scripted before every case so any query reads this case's output; cases that apply a
        // stored address give "" because their history shows no query.
        plat_shell_script({"ifconfig", "eth0"}, c.ifconfig);
        if (c.file != nullptr) {
            root.Write(MAC_CONF_PATH, c.file);
        }
        EXPECT_EQ(SetMacAddr(), c.result) << c.what;
        EXPECT_EQ(plat_shell_history(), c.commands) << c.what;
        EXPECT_EQ(root.Read(MAC_CONF_PATH), c.file_after) << c.what;
    }
    plat_shell_reset();
}

TEST(MacConf, LongFileReadsOnly48Bytes)
{
    DeviceRoot root;
    plat_shell_reset();
    // Sixty 'A's with no separators: only the first 48 are read, and they are applied as they
    // stand with OPRT_OK.
    root.Write(MAC_CONF_PATH, std::string(60, 'A'));
    EXPECT_EQ(SetMacAddr(), OPRT_OK);
    EXPECT_EQ(plat_shell_history(),
              (std::vector<PLAT_ARGV>{{"ifconfig", "eth0", "hw", "ether", std::string(48, 'A')}}));
    plat_shell_reset();
}

} // namespace
