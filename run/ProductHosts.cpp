/*
 * Turns a fixed list of labels and targets into the survey's region table, built on the first call
 * and shared read-only by later ones.
 */
#include "ProductHosts.h"

namespace {
// Label 上海 gives the first line "正在 Ping 上海：" and the prefix "上海 平均 ", whose trailing space parts
// it from what follows.
TRegion Region(const char* ALabel, const char* ATarget) {
  const QString label = QString::fromUtf8(ALabel);
  return {label, QStringLiteral("正在 Ping ") + label + QStringLiteral("："), QString::fromUtf8(ATarget),
          label + QStringLiteral(" 平均 ")};
}
}  // namespace

const std::array<TRegion, RegionCount>& Regions() {
  // Keep the entries equal to RegionCount: too many fail to compile, but too few compile and leave
  // the last regions with empty texts and targets.
  static const std::array<TRegion, RegionCount> regions = {
      Region("成都", "chengdu.quenvar.com"),
      Region("杭州", "hangzhou.quenvar.com"),
      Region("广州", "guangzhou.quenvar.com"),
      Region("香港", "hongkong.quenvar.com"),
      Region("深圳", "shenzhen.quenvar.com"),
      Region("呼和浩特", "huhehaote.quenvar.com"),
      Region("上海", "shanghai.quenvar.com"),
      Region("重庆", "oss-chongqing.quenvar.com"),  // object-storage bucket host
      Region("北京", "oss-beijing.quenvar.com"),    // object-storage bucket host
      Region("张家口", "203.0.113.10"),             // an address: no name resolution
  };
  return regions;
}
