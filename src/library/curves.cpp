// Plant correction curves: the dispatcher behind FUNC3(n, x, y) and the 32 curves,
// numbered 1 to 14 and 21 to 38. Pure functions of their inputs; all data is constexpr.
#include <cmath>

#include "library/library.h"

namespace tervin {
namespace {

constexpr double kNoCurve = -9999.900390625;  // single(-9999.9), widened

// Set by plantCurveClamped for the length of its evaluation: every clamp
// of an input into its curve's range is noted there.
thread_local bool* tNoteClamp = nullptr;

double clampTo(double v, double lo, double hi) {
  if (v < lo || v > hi) [[unlikely]] {
    if (tNoteClamp != nullptr) *tNoteClamp = true;
    return v < lo ? lo : hi;
  }
  return v;  // NaN stays NaN
}

// The side of a clamp v lies on: 0 inside (or NaN), 1 below, 2 above.
int clampSide(double v, double lo, double hi) { return v < lo ? 1 : (v > hi ? 2 : 0); }

// Where the evaluation of a curve went: the pieces of plantCurvePiece. Each family adds the
// choices it makes (segment, grid interval, clamp side) as digits; null when nobody asks.
struct Piece {
  int* out;
  void add(int choice, int choices) const {
    if (out != nullptr) *out = *out * choices + choice;
  }
};

struct Cubic {
  double a0, a1, a2, a3;
  double operator()(double x) const { return a0 + x * (a1 + x * (a2 + x * a3)); }
};

// ---------------------------------------------------------------------------------------------
// Family A: two-dimensional tables (curves 1 and 7).

constexpr double kBreak[16] = {-10, 6, 12.9, 14, 16, 18, 20, 22, 24.7, 26, 28, 31, 33, 34.8, 39, 50};

struct Segment {
  double b;  // slope
  double a;  // intercept: the grid curve is a + b x on the segment
};

// Slope/intercept pairs b(g, s), a(g, s) for the grid values g = 25, 50, 75, 100 (first index) and
// the segments s = 1..15 (second index; segment s runs from kBreak[s-1] to kBreak[s]).
//
// How the data were made. The anchor rows of the plant data (segments 1 and 15 at y = 25 and 100)
// are taken verbatim; they fix the grid curves' values at -10, 6, 39 and 50. The values at the inner
// breakpoints of the 25 and 100 curves were then sampled from a smooth curve, and each segment is
// the chord between two neighbouring breakpoint values (b = dy/dx, a = y_left - b x_left), so every
// grid curve is continuous at every breakpoint (to rounding) and passes exactly through the given
// value there:
// - curve 1: the value at 12.9 is the maximum, P = y(6) + 0.8 b1 x 6.9 (segment 2 keeps rising at
//   0.8 of segment 1's slope); from 12.9 on the curve is P - d (x - 12.9)^q with d, q chosen to
//   pass through 1 at 34.8 and through y(39) of segment 15 (q = 1.689 at y = 25, 1.663 at 100), so
//   it falls, concave, with ever steeper segments; the value at 34.8 is set to 1 exactly.
// - curve 7: the minimum m sits at x = 16 (m = 0.9991 at y = 25, 0.9990 at y = 100); on 6..16 the
//   curve is m + c (16 - x)^p with p chosen so that its slope at 6 equals segment 1's (p = 1.50 and
//   1.05), on 16..39 it is m + d (x - 16)^q through 1 at 24.7 and through y(39) of segment 15
//   (q = 1.79 and 1.99); the value at 24.7 is set to 1 exactly.
// The 50 and 75 curves interpolate the 25 and 100 breakpoint values linearly in y (weights 1/3 and
// 2/3), so they share the shape and the value 1 at 34.8 (curve 1) or 24.7 (curve 7). The
// constants were computed once in double precision by a short script (not kept) and are printed
// here as round-trip decimal doubles; the table itself is the data.
constexpr Segment kCurve1[4][15] = {
    {  // y = 25
        {0.00162889466222742, 1.05704470980055},  // 1: -10 .. 6
        {0.0013031157297819277, 1.058999383395223},  // 2: 6 .. 12.9
        {-0.00044089514545103193, 1.081497123685728},  // 3: 12.9 .. 14
        {-0.0011527845606057463, 1.091463575497894},  // 4: 14 .. 16
        {-0.0018393156827357648, 1.1024480734519744},  // 5: 16 .. 18
        {-0.002421254377665605, 1.1129229699607115},  // 6: 18 .. 20
        {-0.0029448721379046194, 1.1233953251654918},  // 7: 20 .. 22
        {-0.0035096203692230473, 1.1358197862544972},  // 8: 22 .. 24.7
        {-0.003961613113304245, 1.1469840070333028},  // 9: 24.7 .. 26
        {-0.0043159094152213084, 1.1561957108831464},  // 10: 26 .. 28
        {-0.004829036923130525, 1.1705632811046045},  // 11: 28 .. 31
        {-0.005320072658167918, 1.1857853888907637},  // 12: 31 .. 33
        {-0.005679439539568, 1.1976444959769663},  // 13: 33 .. 34.8
        {-0.006225395806636318, 1.216643774070944},  // 14: 34.8 .. 39
        {-0.00710607464012904, 1.25099024857716},  // 15: 39 .. 50
    },
    {  // y = 50
        {0.0016020216517425578, 1.0572525021367598},  // 1: -10 .. 6
        {0.0012816173213940649, 1.059174928118851},  // 2: 6 .. 12.9
        {-0.0004523005660052947, 1.0815424688663027},  // 3: 12.9 .. 14
        {-0.001169114507568625, 1.0915778640481892},  // 4: 14 .. 16
        {-0.0018543847852456885, 1.1025421884910223},  // 5: 16 .. 18
        {-0.0024325259239915686, 1.112948728988448},  // 6: 18 .. 20
        {-0.002951193272041408, 1.1233220759494449},  // 7: 20 .. 22
        {-0.003509278302744284, 1.1355999466249083},  // 8: 22 .. 24.7
        {-0.0039551808471073036, 1.1466137394706748},  // 9: 24.7 .. 26
        {-0.004304211992075202, 1.15568854923984},  // 10: 26 .. 28
        {-0.004809092171278377, 1.169825194257529},  // 11: 28 .. 31
        {-0.00529165561642686, 1.184784661057132},  // 12: 31 .. 33
        {-0.005644458730580895, 1.1964271638242152},  // 13: 33 .. 34.8
        {-0.006179883666370621, 1.2150599515896976},  // 14: 34.8 .. 39
        {-0.007158703477991796, 1.2532339242429233},  // 15: 39 .. 50
    },
    {  // y = 75
        {0.001575148641257726, 1.0574602944729699},  // 1: -10 .. 6
        {0.00126011891300617, 1.0593504728424792},  // 2: 6 .. 12.9
        {-0.00046370598655955754, 1.081587814046877},  // 3: 12.9 .. 14
        {-0.0011854444545316145, 1.091692152598486},  // 4: 14 .. 16
        {-0.0018694538877553901, 1.1026363035300664},  // 5: 16 .. 18
        {-0.0024437974703177545, 1.112974488016189},  // 6: 18 .. 20
        {-0.0029575144061779746, 1.1232488267333933},  // 7: 20 .. 22
        {-0.00350893623626552, 1.1353801069953193},  // 8: 22 .. 24.7
        {-0.0039487485809103625, 1.146243471908047},  // 9: 24.7 .. 26
        {-0.004292514568929207, 1.1551813875965369},  // 10: 26 .. 28
        {-0.004789147419426228, 1.1690871074104534},  // 11: 28 .. 31
        {-0.005263238574685913, 1.1837839332235038},  // 12: 31 .. 33
        {-0.005609477921593667, 1.1952098316714597},  // 13: 33 .. 34.8
        {-0.006134371526104924, 1.2134761291084513},  // 14: 34.8 .. 39
        {-0.007211332315854539, 1.2554775999086862},  // 15: 39 .. 50
    },
    {  // y = 100
        {0.00154827563077287, 1.05766808680918},  // 1: -10 .. 6
        {0.0012386205046183072, 1.0595260175661072},  // 2: 6 .. 12.9
        {-0.00047511140711382037, 1.0816331592274517},  // 3: 12.9 .. 14
        {-0.001201774401494493, 1.0918064411487811},  // 4: 14 .. 16
        {-0.0018845229902653138, 1.1027304185691142},  // 5: 16 .. 18
        {-0.0024550690166437183, 1.1130002470439255},  // 6: 18 .. 20
        {-0.002963835540314763, 1.1231755775173464},  // 7: 20 .. 22
        {-0.003508594169786756, 1.1351602673657302},  // 8: 22 .. 24.7
        {-0.0039423163147134215, 1.145873204345419},  // 9: 24.7 .. 26
        {-0.0042808171457831, 1.1546742259532305},  // 10: 26 .. 28
        {-0.0047692026675740795, 1.168349020563378},  // 11: 28 .. 31
        {-0.0052348215329448555, 1.182783205389872},  // 12: 31 .. 33
        {-0.0055744971126065615, 1.1939924995187083},  // 13: 33 .. 34.8
        {-0.006088859385839226, 1.2118923066272052},  // 14: 34.8 .. 39
        {-0.0072639611537173, 1.25772127557445},  // 15: 39 .. 50
    },
};

constexpr Segment kCurve7[4][15] = {
    {  // y = 25
        {-0.00149372405571359, 1.01802422828807},  // 1: -10 .. 6
        {-0.001194395133350047, 1.0162282547538888},  // 2: 6 .. 12.9
        {-0.0007533955946454293, 1.0105393607045994},  // 3: 12.9 .. 14
        {-0.0004459111897816559, 1.0062345790365064},  // 4: 14 .. 16
        {3.245968816412148e-05, 0.998580644989374},  // 5: 16 .. 18
        {7.96655944899638e-05, 0.9977309386755089},  // 6: 18 .. 20
        {0.00011941336863185992, 0.996935983192671},  // 7: 20 .. 22
        {0.0001618232212696747, 0.996002966434639},  // 8: 22 .. 24.7
        {0.00019579330103812134, 0.9951639054643584},  // 9: 24.7 .. 26
        {0.00022253676122163668, 0.994468575499587},  // 10: 26 .. 28
        {0.0002615005706206504, 0.9933775888364146},  // 11: 28 .. 31
        {0.0002990523049826166, 0.9922134850711937},  // 12: 31 .. 33
        {0.00032672659680975586, 0.9913002334408981},  // 13: 33 .. 34.8
        {0.00036910191544783764, 0.9898255723522928},  // 14: 34.8 .. 39
        {0.00105962169114086, 0.962895301100265},  // 15: 39 .. 50
    },
    {  // y = 50
        {-0.0014916686511580318, 1.01938474975388},  // 1: -10 .. 6
        {-0.0012807938059048339, 1.018119500682361},  // 2: 6 .. 12.9
        {-0.0009658192396819959, 1.0140563287780862},  // 3: 12.9 .. 14
        {-0.0007340963779358112, 1.0108122087136397},  // 4: 14 .. 16
        {3.060391354048342e-05, 0.9985770040500189},  // 5: 16 .. 18
        {7.970669269807829e-05, 0.9976931540251822},  // 6: 18 .. 20
        {0.00012367231302329307, 0.9968138416186779},  // 7: 20 .. 22
        {0.00017235833141097487, 0.995742749214149},  // 8: 22 .. 24.7
        {0.00021231847427800757, 0.9947557336853332},  // 9: 24.7 .. 26
        {0.0002443933796298925, 0.9939217861461842},  // 10: 26 .. 28
        {0.00029190618979990646, 0.9925914274614238},  // 11: 28 .. 31
        {0.00033843277188538856, 0.9911491034167739},  // 12: 31 .. 33
        {0.00037318795268927076, 0.9900021824502457},  // 13: 33 .. 34.8
        {0.0004271392385540066, 0.988124677702153},  // 14: 34.8 .. 39
        {0.0010474997297651243, 0.9639306185449193},  // 15: 39 .. 50
    },
    {  // y = 75
        {-0.0014896132466024614, 1.02074527121969},  // 1: -10 .. 6
        {-0.001367192478459685, 1.0200107466108335},  // 2: 6 .. 12.9
        {-0.0011782428847182597, 1.017573296851569},  // 3: 12.9 .. 14
        {-0.001022281566090022, 1.0153898383907736},  // 4: 14 .. 16
        {2.8748138916845356e-05, 0.9985733631106638},  // 5: 16 .. 18
        {7.974779090624828e-05, 0.9976553693748546},  // 6: 18 .. 20
        {0.00012793125741472622, 0.996691700044685},  // 7: 20 .. 22
        {0.00018289344155223393, 0.9954825319936598},  // 8: 22 .. 24.7
        {0.00022884364751789383, 0.994347561906308},  // 9: 24.7 .. 26
        {0.00026624999803825933, 0.9933749967927785},  // 10: 26 .. 28
        {0.00032231180897908845, 0.9918052660864353},  // 11: 28 .. 31
        {0.0003778132387880495, 0.9900847217623575},  // 12: 31 .. 33
        {0.00041964930856903243, 0.988704131459585},  // 13: 33 .. 34.8
        {0.0004851765616601227, 0.9864237830520152},  // 14: 34.8 .. 39
        {0.0010353777683893763, 0.9649659359895743},  // 15: 39 .. 50
    },
    {  // y = 100
        {-0.0014875578420469, 1.0221057926855},  // 1: -10 .. 6
        {-0.001453591151014472, 1.0219019925393054},  // 2: 6 .. 12.9
        {-0.0013906665297547254, 1.0210902649250546},  // 3: 12.9 .. 14
        {-0.0013104667542442328, 1.0199674680679078},  // 4: 14 .. 16
        {2.6892364293207294e-05, 0.9985697221713087},  // 5: 16 .. 18
        {7.978888911436277e-05, 0.9976175847245279},  // 6: 18 .. 20
        {0.00013219020180615937, 0.996569558470692},  // 7: 20 .. 22
        {0.00019342855169353414, 0.9952223147731697},  // 8: 22 .. 24.7
        {0.0002453688207577801, 0.9939393901272828},  // 9: 24.7 .. 26
        {0.00028810661644651514, 0.9928282074393757},  // 10: 26 .. 28
        {0.0003527174281583445, 0.9910191047114445},  // 11: 28 .. 31
        {0.0004171937056908215, 0.9890203401079377},  // 12: 31 .. 33
        {0.00046611066444854734, 0.9874060804689327},  // 13: 33 .. 34.8
        {0.0005432138847662917, 0.9847228884018753},  // 14: 34.8 .. 39
        {0.00102325580701363, 0.966001253434229},  // 15: 39 .. 50
    },
};

double familyA(const Segment (&tab)[4][15], double x, double y, Piece piece) {
  piece.add(clampSide(x, -10.0, 50.0), 3);
  piece.add(clampSide(y, 25.0, 100.0), 3);
  x = clampTo(x, -10.0, 50.0);
  y = clampTo(y, 25.0, 100.0);
  // Segment closed at its lower breakpoint; x = 50 belongs to the last one (as does NaN).
  int s = 14;
  for (int k = 0; k < 14; ++k) {
    if (x < kBreak[k + 1]) {
      s = k;
      break;
    }
  }
  int g;  // lower grid curve: 25 below 50, 50 up to but excluding 75, 75 from 75 on
  if (y < 50.0) {
    g = 0;
  } else if (y < 75.0) {
    g = 1;
  } else {
    g = 2;
  }
  piece.add(s, 15);
  piece.add(g, 3);
  const double w = (y - (25.0 + 25.0 * g)) * 0.04;
  const double lo = tab[g][s].a + tab[g][s].b * x;
  const double hi = tab[g + 1][s].a + tab[g + 1][s].b * x;
  return lo + (hi - lo) * w;
}

// ---------------------------------------------------------------------------------------------
// Family B: load-dependent cubics (curves 5 and 11), grid y = 25, 50, 75, 100.

constexpr Cubic kCurve5[4] = {
    {1.11354230352389, -0.0147931414547179, 0.0006589331671624, -9.8273435432E-6},
    {1.0147627880838, -0.0025506213924611, 0.0001570539973894, -3.020225916E-6},
    {1.0128593499892, -0.0022920297557793, 0.0001463875875082, -2.8822814883E-6},
    {0.961711123491957, 0.0039423305596081, -0.0001047253622491, 4.636163097E-7},
};
constexpr Cubic kCurve11[4] = {
    {0.882802581919126, 0.0154889354723513, -0.0006875105548007, 1.02151387351E-5},
    {0.984826536900547, 0.002837551065865, -0.0001688614980803, 3.1807133997E-6},
    {0.986776185596851, 0.0025792463175415, -0.0001582132994539, 3.0430892046E-6},
    {1.01664086890956, -0.0014935112526603, 2.18295644274E-5, 4.457267073E-7},
};

double familyB(const Cubic (&c)[4], double x, double y, Piece piece) {
  piece.add(clampSide(x, 0.0, 50.0), 3);
  piece.add(clampSide(y, 25.0, 100.0), 3);
  x = clampTo(x, 0.0, 50.0);
  y = clampTo(y, 25.0, 100.0);
  if (y <= 25.0) {  // y of 25 or less: the 25 cubic (a NaN y goes on to NaN)
    piece.add(3, 4);
    return c[0](x);
  }
  int g;                             // intervals closed at their upper grid value
  if (y <= 50.0) {
    g = 0;
  } else if (y <= 75.0) {
    g = 1;
  } else {
    g = 2;
  }
  piece.add(g, 4);
  const double w = (y - (25.0 + 25.0 * g)) * 0.04;
  const double lo = c[g](x);
  const double hi = c[g + 1](x);
  return lo + (hi - lo) * w;
}

// ---------------------------------------------------------------------------------------------
// Family C: cubics in x alone.

struct ClampedCubic {
  double xlo, xhi;
  Cubic c;
};

constexpr ClampedCubic kC2 = {0, 100, {0.986486217534079, 0.0001413877485903, 1.4198900062E-6, -1.25351075E-8}};
constexpr ClampedCubic kC3 = {850, 1100, {22.5844168663768, -0.070277992306076, 7.48524892756E-5, -2.61694478E-8}};
constexpr ClampedCubic kC8 = {0, 100, {1.0000638895989, -4.736042714E-7, -1.24403767E-8, 1.078746E-10}};
constexpr ClampedCubic kC9 = {850, 1100, {0.600791525897144, 0.0013826348177609, -1.5523379892E-6, 5.690675E-10}};
constexpr ClampedCubic kC14 = {-10, 50, {1.00613683357151, -0.0002420631582371, -1.259732355E-7, -1.02519687E-8}};
constexpr ClampedCubic kC21 = {22, 36, {1.18758184, -0.00637779, 1.83E-6, 8E-8}};
constexpr ClampedCubic kC22 = {22, 36, {0.96280199, 0.00023174, 4.078E-5, -2.4E-7}};
constexpr ClampedCubic kC23 = {22, 36, {1.131563, -0.00527936, 5.801E-5, -9.4E-7}};
constexpr ClampedCubic kC24 = {22, 36, {-24.60427676, 0.91488144, -0.01155806, 0.00028}};
constexpr ClampedCubic kC25 = {940, 1060, {0.0155110728, 0.0009429623, 2.83E-8, 0}};
constexpr ClampedCubic kC26 = {940, 1060, {1.0309127588, -3.45406E-5, 4E-9, 0}};
constexpr ClampedCubic kC27 = {940, 1060, {-0.0085971723, 0.0009908298, 4.5E-9, 0}};
constexpr ClampedCubic kC28 = {940, 1060, {11.82645289, -0.01304292, 1.35E-6, 0}};
constexpr ClampedCubic kC29 = {0, 100, {0.98881642, 0.00013857, -5E-8, 0}};
constexpr ClampedCubic kC30 = {0, 100, {0.99676846, 3.796E-5, 1E-8, 0}};
constexpr ClampedCubic kC31 = {0, 100, {1.01322588, -0.00015741, -2E-8, 0}};
constexpr ClampedCubic kC32 = {0, 100, {-5.73624496, 0.06915908, -7E-8, 0}};
constexpr ClampedCubic kC35 = {47.5, 51.5, {-65.91782359, 3.83797472, -0.07356773, 0.00047151}};
constexpr ClampedCubic kC36 = {47.5, 51.5, {28.56388374, -1.60074851, 0.03096583, -0.00019953}};
constexpr ClampedCubic kC37 = {47.5, 51.5, {-40.42430343, 2.34695523, -0.04462212, 0.00028505}};
constexpr ClampedCubic kC38 = {47.5, 51.5, {8361.70384163, -473.21353205, 8.96878243, -0.05698376}};

double familyC(const ClampedCubic& c, double x, Piece piece) {
  piece.add(clampSide(x, c.xlo, c.xhi), 3);
  return c.c(clampTo(x, c.xlo, c.xhi));
}

// ---------------------------------------------------------------------------------------------
// Family D: linear curves (4, 10 in x / 48490; 6, 12 in x).

constexpr double kPerRatedFlow = 2.0622808826562177E-5;  // 1 / 48490

double curve4(double x, Piece piece) {
  piece.add(clampSide(x * kPerRatedFlow, 0.6, 1.5), 3);
  return 1.04152679 - 0.04152679 * clampTo(x * kPerRatedFlow, 0.6, 1.5);
}
double curve10(double x, Piece piece) {
  piece.add(clampSide(x * kPerRatedFlow, 0.6, 1.5), 3);
  return 0.99529072 + 0.00470928 * clampTo(x * kPerRatedFlow, 0.6, 1.5);
}
double curve6(double x, Piece piece) {
  piece.add(clampSide(x, 0.6, 1.0), 3);
  return 0.9955 + 0.005 * clampTo(x, 0.6, 1.0);
}
double curve12(double x, Piece piece) {
  piece.add(clampSide(x, 0.6, 1.0), 3);
  return 1.0045 - 0.005 * clampTo(x, 0.6, 1.0);
}

// ---------------------------------------------------------------------------------------------
// Family E: cubics in x for y = 3.1, 3.25, 3.4 (curves 33 and 34).

constexpr Cubic kCurve33[3] = {
    {1.1891927060165, -9.644330332961E-6, 1.72021406E-10, -1.127E-15},
    {1.18464715808102, -9.508924691077E-6, 1.68598981E-10, -1.098E-15},
    {1.17710097584474, -9.152495231883E-6, 1.59984533E-10, -1.028E-15},
};
constexpr Cubic kCurve34[3] = {
    {0.934074501142657, 3.256438259823E-6, -5.5909834E-11, 3.57E-16},
    {0.933384234149882, 3.341963951649E-6, -5.7508787E-11, 3.67E-16},
    {0.93497898117166, 3.277544437545E-6, -5.5934083E-11, 3.54E-16},
};

double familyE(const Cubic (&c)[3], double x, double y, Piece piece) {
  piece.add(clampSide(x, 25000.0, 50000.0), 3);
  piece.add(clampSide(y, 3.1, 3.4), 3);
  x = clampTo(x, 25000.0, 50000.0);
  y = clampTo(y, 3.1, 3.4);
  const int g = y <= 3.25 ? 0 : 1;  // 3.25 or less: between 3.1 and 3.25
  piece.add(g, 2);
  const double w = (y - (g == 0 ? 3.1 : 3.25)) * 6.666666666666667;
  const double lo = c[g](x);
  const double hi = c[g + 1](x);
  return lo + (hi - lo) * w;
}

// ---------------------------------------------------------------------------------------------
// Family F: one-dimensional table (curve 13).

constexpr double kC13x[6] = {0, 25, 50, 75, 100, 105};
constexpr double kC13v[6] = {0, 123.8, 247.5, 371.3, 495.0, 495.0};

double curve13(double x, Piece piece) {
  int s = 0;  // no qualifying segment (x < 0, x >= 105, NaN): the first segment's line
  for (int k = 0; k < 5; ++k) {
    if (kC13x[k] <= x && x < kC13x[k + 1]) {
      s = k;
      break;
    }
  }
  piece.add(s, 5);
  return kC13v[s] + (x - kC13x[s]) * (kC13v[s + 1] - kC13v[s]) / (kC13x[s + 1] - kC13x[s]);
}

double evaluate(int k, double x, double y, Piece p) {
  switch (k) {
    case 1: return familyA(kCurve1, x, y, p);
    case 2: return familyC(kC2, x, p);
    case 3: return familyC(kC3, x, p);
    case 4: return curve4(x, p);
    case 5: return familyB(kCurve5, x, y, p);
    case 6: return curve6(x, p);
    case 7: return familyA(kCurve7, x, y, p);
    case 8: return familyC(kC8, x, p);
    case 9: return familyC(kC9, x, p);
    case 10: return curve10(x, p);
    case 11: return familyB(kCurve11, x, y, p);
    case 12: return curve12(x, p);
    case 13: return curve13(x, p);
    case 14: return familyC(kC14, x, p);
    case 21: return familyC(kC21, x, p);
    case 22: return familyC(kC22, x, p);
    case 23: return familyC(kC23, x, p);
    case 24: return familyC(kC24, x, p);
    case 25: return familyC(kC25, x, p);
    case 26: return familyC(kC26, x, p);
    case 27: return familyC(kC27, x, p);
    case 28: return familyC(kC28, x, p);
    case 29: return familyC(kC29, x, p);
    case 30: return familyC(kC30, x, p);
    case 31: return familyC(kC31, x, p);
    case 32: return familyC(kC32, x, p);
    case 33: return familyE(kCurve33, x, y, p);
    case 34: return familyE(kCurve34, x, y, p);
    case 35: return familyC(kC35, x, p);
    case 36: return familyC(kC36, x, p);
    case 37: return familyC(kC37, x, p);
    case 38: return familyC(kC38, x, p);
    default: return kNoCurve;
  }
}

// The curve k with k - 0.5 < n <= k + 0.5, or 0 when n selects none.
int curveNumber(double n) {
  if (!(n > 0.5 && n <= 38.5)) return 0;  // also NaN
  // The candidate from ceil is checked against the rule.
  int k = static_cast<int>(std::ceil(n - 0.5));
  if (!(k - 0.5 < n)) ++k;
  if (!(n <= k + 0.5)) ++k;
  if (k < 1 || k > 38 || (k >= 15 && k <= 20)) return 0;
  return k;
}

}  // namespace

void plantCurve(const double& n, const double& x, const double& y, double& result) {
  result = kNoCurve;
  const int k = curveNumber(n);
  if (k != 0) result = evaluate(k, x, y, Piece{nullptr});
}

int plantCurvePiece(const double& n, const double& x, const double& y) {
  const int k = curveNumber(n);
  if (k == 0) return 0;
  int piece = k;
  evaluate(k, x, y, Piece{&piece});
  return piece;
}

bool plantCurveExists(double n) { return curveNumber(n) != 0; }

bool plantCurveClamped(const double& n, const double& x, const double& y, double& result) {
  bool clamped = false;
  tNoteClamp = &clamped;
  plantCurve(n, x, y, result);
  tNoteClamp = nullptr;
  return clamped;
}

}  // namespace tervin
