// The formula engines and the steam-table library of ../shared/peers, built
// into the benchmarks when they are present (never into the product): each
// engine evaluates the mixed workload's statements over the same values as
// the muparser comparison, one compiled expression per statement.
#pragma once

#include <memory>

namespace tervin::bench {

class PeerEngine {
 public:
  virtual ~PeerEngine() = default;
  // Evaluates every statement once, in order, storing into the values.
  virtual void run() = 0;
};

// The first `tasks` tasks of the mixed workload over values[point] and
// constants[1..5]; null when this build has no such peer.
std::unique_ptr<PeerEngine> makeExprtk(int tasks, double* values, double* constants);
std::unique_ptr<PeerEngine> makeTinyexpr(int tasks, double* values, double* constants);

// The peer steam-table library in the system's units: pressures in ata,
// temperatures in deg C, enthalpies in kcal/kg. False from havePeerSteam()
// when this build has none.
bool havePeerSteam();
double peerEnthalpy(double ata, double celsius);
double peerLiquidEnthalpy(double ata);
double peerVapourEnthalpy(double ata);
double peerSaturationTemperature(double ata);
double peerSaturationPressure(double celsius);

}  // namespace tervin::bench
