# Included by ctest after the tests are listed. ctest starts the costliest
# tests first; without measured costs (a fresh build) it would start them in
# the order listed and end on a long one while the other cores idle. The
# figures are seconds as measured with eight tests at once on a busy
# machine; only their order matters. Names that do not exist are passed over.
set(tavro_test_costs
  FetchThread.AThreeMinuteThrottledDownloadCompletes 195
  Loudness.EbuTech3341Cases 90
  Limiter.AFloodOfMadeUpNamesKeepsAConfiguredUsersCount 45
  LibrarySchemas.EveryAnswerMatchesTheSchemas 41
  Loudness.AgreesWithFfmpeg 27
  UserData.AnswersMatchTheSchemas 20
  Sound.MeasuredSongsHaveProfilesAndNeighbours 20
  TransportOnDisk.VolumeKeysStepTheLevelAndStopSilencesIt 20
  FilesTest.TwoWritersOfOnePathNeverMixTheirBytes 19
  Media.OnlyTheUsersOwnSongsAreServed 18
  SideTabs.UseThisFolderOpensTheBrowserThere 18
  BackupCommand.AKilledBackupLeavesNothingBehindTheNextOne 18
  FoldKey.AgreesWithTheFullLowerCaseMappingEverywhere 17
  MeasureFile.LoudnessAgreesWithFfmpegAtEachRate 17
  GaplessSplit.SamplesEqualFfmpegOutput 16
  ScanBatches.FullTextMergesAreHeldForTheBatchesAndPutBackAfter 16
  Sound.WithoutFeaturesTheRadioDrawsAtRandom 15
  GaplessSplit.DecodedLengthEqualsTheOriginalForEveryFormat 15
  Lookups.LyricsFromTheFileWithOffsetsPerUser 15
  GaplessSplit.SeekLandsOnTheAskedFrameInEveryFormat 14
  LibraryCommand.FoldersThatChangeUnderTheIndex 13
  Program.ALaterStartHandsOverToTheRunningWindow 13
  FetchThread.CommandsComeFirstThenOneDownloadThenTheOutboxThenACoverThenItSleeps 13
  Decoder.SampleFormatsConvertLikeFfmpeg 12
  RestSchemas.AnswersMatchTheSchemas 12
  QueryLists.PatchedListsGiveTheStatementsAnswers 11
)
while(tavro_test_costs)
  list(POP_FRONT tavro_test_costs name cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endwhile()
