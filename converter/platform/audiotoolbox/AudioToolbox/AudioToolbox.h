#ifndef CONVERTER_PLATFORM_AUDIOTOOLBOX_H
#define CONVERTER_PLATFORM_AUDIOTOOLBOX_H

/*
 * The part of the AudioFile and ExtAudioFile interface that the converter's MP3 and MP4 decoder uses,
 * for systems that have no AudioToolbox framework. It is implemented over the FFmpeg libraries
 * (libavformat, libavcodec, libswresample): AudioFile reads and parses the container through the
 * caller's read and size callbacks, and ExtAudioFile decodes one audio track to linear PCM in the
 * client format set on it. Files are read only.
 *
 * Four-character codes are the big-endian values of their four characters.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t Boolean;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef double Float64;
typedef SInt32 OSStatus;

typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;
typedef UInt32 AudioFileTypeID;
typedef UInt32 AudioFilePropertyID;
typedef UInt32 ExtAudioFilePropertyID;

typedef struct OpaqueAudioFileID* AudioFileID;
typedef struct OpaqueExtAudioFile* ExtAudioFileRef;

/* A stream format: linear PCM when mFormatID is kAudioFormatLinearPCM, else a coded format. */
typedef struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
} AudioBuffer;

typedef struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
} AudioBufferList;

/* Reads up to requestCount bytes at inPosition; the end of the data shows as a short count. */
typedef OSStatus (*AudioFile_ReadProc)(void* inClientData, SInt64 inPosition, UInt32 requestCount, void* buffer,
                                       UInt32* actualCount);
typedef OSStatus (*AudioFile_WriteProc)(void* inClientData, SInt64 inPosition, UInt32 requestCount, const void* buffer,
                                        UInt32* actualCount);
typedef SInt64 (*AudioFile_GetSizeProc)(void* inClientData);
typedef OSStatus (*AudioFile_SetSizeProc)(void* inClientData, SInt64 inSize);

enum {
    noErr = 0,
    kAudio_ParamError = -50,
    kAudioFileUnspecifiedError = 0x7768743F,           /* 'wht?' */
    kAudioFileUnsupportedFileTypeError = 0x7479703F,   /* 'typ?' */
    kAudioFileUnsupportedDataFormatError = 0x666D743F, /* 'fmt?' */
    kAudioFileUnsupportedPropertyError = 0x7074793F,   /* 'pty?' */
    kAudioFileBadPropertySizeError = 0x2173697A,       /* '!siz' */
    kAudioFileInvalidFileError = 0x6474613F            /* 'dta?' */
};

/* File types. */
enum {
    kAudioFileMP3Type = 0x4D504733,   /* 'MPG3' */
    kAudioFileMPEG4Type = 0x6D703466, /* 'mp4f' */
    kAudioFileM4AType = 0x6D346166,   /* 'm4af' */
    kAudioFile3GPType = 0x33677070,   /* '3gpp' */
    kAudioFile3GP2Type = 0x33677032   /* '3gp2' */
};

/* AudioFile properties. */
enum {
    kAudioFilePropertyFileFormat = 0x66666D74,      /* 'ffmt': AudioFileTypeID */
    kAudioFilePropertyAudioTrackCount = 0x61746374, /* 'atct': UInt32 */
    kAudioFilePropertyUseAudioTrack = 0x7561746B,   /* 'uatk': 0-based track index, UInt32 or 64-bit */
    kAudioFilePropertyBitRate = 0x62726174          /* 'brat': UInt32, bits per second */
};

/* ExtAudioFile properties. */
enum {
    kExtAudioFileProperty_FileDataFormat = 0x66666D74,   /* 'ffmt': AudioStreamBasicDescription */
    kExtAudioFileProperty_FileLengthFrames = 0x2366726D, /* '#frm': SInt64 */
    kExtAudioFileProperty_ClientDataFormat = 0x63666D74  /* 'cfmt': AudioStreamBasicDescription */
};

/* Format identifiers. */
enum {
    kAudioFormatLinearPCM = 0x6C70636D,        /* 'lpcm' */
    kAudioFormatMPEGLayer3 = 0x2E6D7033,       /* '.mp3' */
    kAudioFormatMPEG4AAC = 0x61616320,         /* 'aac ' */
    kAudioFormatMPEG4AAC_ELD = 0x61616365,     /* 'aace' */
    kAudioFormatMPEG4AAC_ELD_SBR = 0x61616366, /* 'aacf' */
    kAudioFormatMPEG4AAC_ELD_V2 = 0x61616367,  /* 'aacg' */
    kAudioFormatMPEG4AAC_HE = 0x61616368,      /* 'aach' */
    kAudioFormatMPEG4AAC_LD = 0x6161636C,      /* 'aacl' */
    kAudioFormatMPEG4AAC_HE_V2 = 0x61616370,   /* 'aacp' */
    kAudioFormatMPEG4AAC_Spatial = 0x61616373, /* 'aacs' */
    kAudioFormatAppleLossless = 0x616C6163     /* 'alac' */
};

/* Linear PCM format flags. */
enum {
    kAudioFormatFlagIsFloat = 1,
    kAudioFormatFlagIsBigEndian = 2,
    kAudioFormatFlagIsSignedInteger = 4,
    kAudioFormatFlagIsPacked = 8,
    kAudioFormatFlagIsNonInterleaved = 32
};

/* Apple Lossless format flags: the bit depth of the source data. */
enum {
    kAppleLosslessFormatFlag_16BitSourceData = 1,
    kAppleLosslessFormatFlag_20BitSourceData = 2,
    kAppleLosslessFormatFlag_24BitSourceData = 3,
    kAppleLosslessFormatFlag_32BitSourceData = 4
};

/* Opens a file that the callbacks read; the type is a hint, used when the data does not name its type. */
OSStatus AudioFileOpenWithCallbacks(void* inClientData, AudioFile_ReadProc inReadFunc, AudioFile_WriteProc inWriteFunc,
                                    AudioFile_GetSizeProc inGetSizeFunc, AudioFile_SetSizeProc inSetSizeFunc,
                                    AudioFileTypeID inFileTypeHint, AudioFileID* outAudioFile);
OSStatus AudioFileGetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID, UInt32* ioDataSize,
                              void* outPropertyData);
OSStatus AudioFileSetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID, UInt32 inDataSize,
                              const void* inPropertyData);
OSStatus AudioFileClose(AudioFileID inAudioFile);

/* Not of the system interface: the decoding libraries are loaded on the first open of a file of a type they
   read. When they could not be, a text naming the library at fault; otherwise null. */
const char* AudioFileLibraryLoadFailure(void);

/* Decodes the track in use of an open file; the file stays open after ExtAudioFileDispose. */
OSStatus ExtAudioFileWrapAudioFileID(AudioFileID inFileID, Boolean inForWriting, ExtAudioFileRef* outExtAudioFile);
OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32* ioPropertyDataSize, void* outPropertyData);
OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32 inPropertyDataSize, const void* inPropertyData);
/* Reads up to *ioNumberFrames frames in the client format; *ioNumberFrames becomes the count read, 0 at the end. */
OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32* ioNumberFrames, AudioBufferList* ioData);
OSStatus ExtAudioFileSeek(ExtAudioFileRef inExtAudioFile, SInt64 inFrameOffset);
OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile);

/* Not of the system interface: a run of frames of the file in another sample rate or channel count than
   its file data format, which reading in a client format of that rate and count resamples or remixes.
   Start and length are counted in frames of the file data format. */
typedef struct ExtAudioFileFormatRun {
    SInt64 mStartFrame;
    SInt64 mFrameCount;
    Float64 mSampleRate;
    UInt32 mChannelsPerFrame;
    UInt32 mReserved;
} ExtAudioFileFormatRun;

/* Not of the system interface: the runs of the track in use in another format than its file data format,
   in file order. With outRuns null, *ioCount becomes their number; otherwise up to *ioCount runs are
   copied to outRuns and *ioCount becomes the number copied. */
OSStatus ExtAudioFileGetFormatRuns(ExtAudioFileRef inExtAudioFile, UInt32* ioCount, ExtAudioFileFormatRun* outRuns);

#ifdef __cplusplus
}
#endif

#endif
