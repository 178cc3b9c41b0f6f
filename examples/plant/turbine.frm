! Task 3: checks, output corrected to design conditions, heat rate
! and net output.
*CONS
RATEDMW=90, TMSMAX=545   ! rated output MW, main steam limit deg C
AUXBASE=2.0, AUXK=0.055  ! auxiliary power: MW at no load, share of net
*FUNC
HRDES/25,50,75,100/      ! load % of rated
=/2780,2450,2330,2270/   ! design heat rate kcal/kWh
*FORM
DEAPRES = PSLT(DEATEMP)
FWFLOW = SWI(FWFLOWA, FWFLOWB, FWSEL)    ! B when FWSEL > 0
FWDIFF = ABS(FWFLOWA - FWFLOWB)
FWALARM = IF(FWDIFF, GT, 5)              ! 1 when they differ by 5 t/h
TMSALARM = IF(MSTEMP, GT, TMSMAX)
IF (GENMW.LE.1) GOTO OFFLINE             ! unit off line
LOADRAW = GENMW / RATEDMW * 100
LOADLIM = MIN(LOADRAW, 110)
LOADPC = MAX(LOADLIM, 0)
CFAIR = FUNC3(1, AIRTEMP, LOADPC)        ! curve 1: air temperature
CFPF = FUNC3(6, PFACT, 0)                ! curve 6: power factor
CFHZ = FUNC3(35, FREQ, 0)                ! curve 35: grid frequency
CFCW = INTER(2, CWTEMP, 18, 24, 30, 1.006, 1, 0.991)
GENCOR = GENMW / (CFAIR * CFPF * CFHZ * CFCW)
HRGROSS = QSTEAM * 1000 / GENMW          ! kcal/h per kW
HRDSGN = HRDES(LOADPC)
HRDEV = (HRGROSS - HRDSGN) / HRDSGN * 100
! Net output: the auxiliary power depends on the net output itself,
! so iterate four times.
NETMW = GENMW
K = 0
AUXLOOP: AUXMW = AUXBASE + AUXK * NETMW
NETMW = GENMW - AUXMW
K = K + 1
IF (K.LT.4) GOTO AUXLOOP
GOTO DONE
OFFLINE: GENCOR = 0
NETMW = 0
DONE: CALCCNT = CALCCNT + 1
