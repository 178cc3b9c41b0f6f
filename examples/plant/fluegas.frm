! Task 2: flue gas and boiler efficiency by the heat loss method.
*CONS
XN2=0.74, XO2=0.04, XH2O=0.07   ! flue gas composition (weights)
XCO2=0.148, XSO2=0.002
RADDES=0.35, MCR=360     ! radiation loss % at the rated flow t/h
OTHLOSS=5.8              ! moisture, unburnt and other losses %
*FUNC
GASMASS/0,10,20,30,40/   ! excess air %
=/7.6,8.3,9.0,9.7,10.4/  ! kg of flue gas per kg of coal
*FORM
SCAN = 0                 ! a symbol as target: the quality sum starts afresh
EXAIR = O2FG / (21 - O2FG) * 100
GASKG = GASMASS(EXAIR)
HGOUT = HGAST(FGTEMP, XN2, XO2, XH2O, XCO2, XSO2)
HGAIR = HGAST(AIRTEMP, XN2, XO2, XH2O, XCO2, XSO2)
FGLOSS = GASKG * (HGOUT - HGAIR) / FUELHV * 100
RADLOSS = RADDES * (MCR / MSFLOW) ** 0.5
EFFB = 100 - FGLOSS - RADLOSS - OTHLOSS
