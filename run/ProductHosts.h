// The product's hosts: the continuous run's initial host and the survey's ten
// regions. The one place to change them.
//
// The real host names of the product's servers have not been handed to us
// yet; until they are, these are names under the product's own domain and,
// for the address literal, an address from 203.0.113.0/24 (set aside for
// documentation, never routed).
#pragma once

#include <QString>

#include <array>

inline const QString ProductMainHost = QStringLiteral("www.quenvar.com");

struct TRegion {
  QString Label;      // heads the region's statistics blocks
  QString FirstLine;  // the first line in the reply box
  QString Target;     // the host handed to the echo client
  QString Prefix;     // begins the region's summary line
};

inline constexpr int RegionCount = 10;

// In survey order.
const std::array<TRegion, RegionCount>& Regions();
