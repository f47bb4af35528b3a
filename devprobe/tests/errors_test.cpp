/*
 * Checks how errors render as text. A phone error shows its message, then its code and type in
 * parentheses, with any context placed in front as "ctx: ". Wrap makes a plain error the cause of
 * a new phone error. Given a phone error instead, Wrap puts the new message in front with " > ",
 * keeps the original type and adds no cause. with_prefix joins plain texts with ": ".
 */
#include <gtest/gtest.h>

#include "errors/errors.hpp"

using namespace devprobe;

TEST(ErrorsPhoneErrorText, WithAndWithoutContext) {
    EXPECT_EQ(make_phone_error(ErrorTypeInvalidDevice, "设备 UDID 为空").text(), "设备 UDID 为空 (code: 0, type: 9)");
    auto pe = make_phone_error(ErrorTypeInvalidArgument, "无效的超时时间格式");
    // Details and the cause do not show up in text(); only the context and the code do.
    pe.WithCode(7).WithContext("ctx").WithDetail("d1").WithDetail("d2").WithCause(Error::plain("cause"));
    EXPECT_EQ(pe.text(), "ctx: 无效的超时时间格式 (code: 7, type: 8)");
    EXPECT_EQ(pe.Details, (std::vector<std::string>{"d1", "d2"}));
    ASSERT_NE(pe.Unwrap(), nullptr);
    EXPECT_EQ(pe.Unwrap()->text(), "cause");
}

TEST(ErrorsWrap, PlainErrorBecomesCause) {
    Error run_failure = Error::plain("exit status 1");
    Error e = Wrap(run_failure, ErrorTypeCommand, "获取电池信息失败");
    EXPECT_EQ(e.text(), "获取电池信息失败 (code: 0, type: 3)");
    ASSERT_TRUE(e.is_phone());
    ASSERT_NE(e.Unwrap(), nullptr);
    EXPECT_EQ(e.Unwrap()->text(), "exit status 1");
    EXPECT_TRUE(e.chain_contains_text("exit status 1"));
}

TEST(ErrorsWrap, PhoneErrorGainsContext) {
    Error e = Error::phone(ErrorTypeInvalidDevice, "设备 UDID 为空");
    e = Wrap(e, ErrorTypeCommand, "获取磁盘使用信息失败");
    // The wrapped error's empty context still prints as ": ", which is why the text reads "> : ".
    EXPECT_EQ(e.text(), "获取磁盘使用信息失败 > : 设备 UDID 为空 (code: 0, type: 9)");
    EXPECT_EQ(e.as_phone()->Type, ErrorTypeInvalidDevice);
    EXPECT_EQ(e.Unwrap(), nullptr);
    e = Wrap(e, ErrorTypeUnknown, "M");
    EXPECT_EQ(e.text(), "M > 获取磁盘使用信息失败 > : 设备 UDID 为空 (code: 0, type: 9)");
}

TEST(ErrorsWithPrefix, ChainsTexts) {
    Error e = Error::with_prefix("设置默认token失败",
                                 Error::with_prefix("写入配置文件失败", Error::plain("permission denied")));
    EXPECT_EQ(e.text(), "设置默认token失败: 写入配置文件失败: permission denied");
    EXPECT_FALSE(e.is_phone());
    EXPECT_EQ(e.Unwrap()->Unwrap()->text(), "permission denied");
}
