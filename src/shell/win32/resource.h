/* The resource numbers of the Windows shell, shared by lumivane45.rc and the C++ sources. Only
   #define lines: the resource compiler reads this file too. */
#pragma once

#define IDR_MAINFRAME 128
#define IDS_APP_TITLE 57344
#define IDS_OLE_INIT_FAILED 100
#define IDS_SOCKETS_INIT_FAILED 104

#define IDR_TRAY_MENU 313
#define ID_CUSTOM_OPTIONS 32775
#define ID_SHOW_LOG 32777
#define ID_SITES 32780
#define ID_APP_ABOUT 57664
#define ID_RESTART 32773
#define ID_APP_EXIT 57665

#define IDD_SHOW_LOG 318
#define IDC_LOG_EDIT 1000
#define IDC_LOG_CLEAR 1001
#define IDC_LOG_COPY 1002

#define IDD_ABOUT 100
#define IDI_ABOUT 327
#define IDC_ABOUT_VERSION 1007

#define IDD_CONSENT 330
#define IDC_CONSENT_ICON 1010
#define IDC_CONSENT_ORIGIN 1011
#define IDC_CONSENT_QUESTION 1012
#define IDC_CONSENT_DETAIL_LABEL 1013
#define IDC_CONSENT_DETAIL 1014
#define IDC_CONSENT_NOTE 1015
#define IDC_CONSENT_REMEMBER 1016
#define IDC_CONSENT_ALLOW 1017
#define IDC_CONSENT_DENY 1018

#define IDD_SITES 331
#define IDC_SITES_LIST 1020
#define IDC_SITES_FORGET 1021
